// The JPEG receiver interface.
#pragma once

// The JPEG receiver: gets every output JPEG, frame by frame and piece by
// piece. Per frame: beginFrame, receiveJPEGBytes with the bytes in order,
// endFrame.
class zorvcZovikScanToJPEGConverterBackEnd {
public:
    virtual ~zorvcZovikScanToJPEGConverterBackEnd() {}

    virtual void beginFrame() = 0;
    virtual void endFrame() = 0;
    virtual void receiveJPEGBytes(unsigned char* bytes, int count) = 0;
};
