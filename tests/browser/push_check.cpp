// push_check: the small jobs of the browser test that want real code.
//
//   push_check free-port
//       Prints a TCP port on 127.0.0.1 that is free right now.
//   push_check split PUSH_FILE OUT_DIR  (kelvarn -s or -s -l output)
//       Reads kelvarn's -s output as a CGI program writes it, checks its
//       header line and framing, writes the first and the last JPEG part as
//       OUT_DIR/first.jpg and OUT_DIR/last.jpg and prints shell assignments:
//       parts=N body_bytes=B width=W height=H. body_bytes is what a browser
//       receives as the response body once the web server has taken the
//       header block off.
//   push_check compare SCREENSHOT.ppm X Y FIRST.jpg LAST.jpg MAX_LAST MIN_FIRST
//       Decodes both JPEGs with libjpeg and compares each with the region of
//       the screenshot (binary PPM) whose top left corner is X,Y. Prints the
//       mean absolute difference per sample to each; succeeds when the
//       region is within MAX_LAST of the last frame and at least MIN_FIRST
//       away from the first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>  // before jpeglib.h, which uses FILE

#include <jpeglib.h>

#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kBoundary = "ZORAVEK_Fast_Serverpush";

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;  // rows top down, 3 samples per pixel
};

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const unsigned char* data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool startsWithAt(const Bytes& bytes, size_t at, const std::string& text)
{
    return at + text.size() <= bytes.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

size_t find(const Bytes& bytes, const std::string& text, size_t from)
{
    for (size_t i = from; i + text.size() <= bytes.size(); ++i) {
        if (bytes[i] == static_cast<unsigned char>(text[0]) && startsWithAt(bytes, i, text)) return i;
    }
    return std::string::npos;
}

// ---------------------------------------------------------------- JPEG

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onJpegError(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

Image decodeJpeg(const Bytes& jpeg, const std::string& name)
{
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = onJpegError;
    Image image;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        throw std::runtime_error(name + ": libjpeg: " + err.message);
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    image.width = static_cast<int>(cinfo.output_width);
    image.height = static_cast<int>(cinfo.output_height);
    image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = image.rgb.data() + static_cast<size_t>(cinfo.output_scanline) * image.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return image;
}

// ---------------------------------------------------------------- PPM

// Binary PPM (P6) with maxval 255, as ImageMagick writes it.
Image readPpm(const std::string& path)
{
    const Bytes bytes = readFile(path);
    size_t pos = 0;
    auto token = [&]() {
        for (;;) {
            while (pos < bytes.size() && std::isspace(bytes[pos])) ++pos;
            if (pos < bytes.size() && bytes[pos] == '#') {
                while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
            } else {
                break;
            }
        }
        std::string t;
        while (pos < bytes.size() && !std::isspace(bytes[pos])) t += static_cast<char>(bytes[pos++]);
        return t;
    };
    if (token() != "P6") throw std::runtime_error(path + ": not a binary PPM");
    Image image;
    image.width = std::stoi(token());
    image.height = std::stoi(token());
    if (token() != "255") throw std::runtime_error(path + ": only 8-bit PPM is read");
    ++pos;  // the one whitespace byte before the samples
    const size_t size = static_cast<size_t>(image.width) * image.height * 3;
    if (bytes.size() < pos + size) throw std::runtime_error(path + ": truncated");
    image.rgb.assign(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + size));
    return image;
}

// Mean absolute difference per sample between `frame` and the same-sized
// region of `shot` at x, y.
double meanAbsDiff(const Image& shot, int x, int y, const Image& frame)
{
    if (x < 0 || y < 0 || x + frame.width > shot.width || y + frame.height > shot.height) {
        throw std::runtime_error("the frame does not fit into the screenshot at the given place");
    }
    double sum = 0;
    for (int row = 0; row < frame.height; ++row) {
        const unsigned char* a = shot.rgb.data() + (static_cast<size_t>(y + row) * shot.width + x) * 3;
        const unsigned char* b = frame.rgb.data() + static_cast<size_t>(row) * frame.width * 3;
        for (int i = 0; i < frame.width * 3; ++i) sum += std::abs(int(a[i]) - int(b[i]));
    }
    return sum / (static_cast<double>(frame.width) * frame.height * 3);
}

// ---------------------------------------------------------------- commands

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    std::cout << ntohs(addr.sin_port) << "\n";
    close(fd);
    return 0;
}

int split(const std::string& pushFile, const std::string& outDir)
{
    const Bytes bytes = readFile(pushFile);
    const std::string header = "Content-type: multipart/x-mixed-replace;boundary=\"" + kBoundary + "\"\r\n";
    const std::string partHeader = "\r\n--" + kBoundary + "\r\nContent-type: image/jpeg\r\n\r\n";
    const std::string closing = "\r\n--" + kBoundary + "--\r\n";
    if (!startsWithAt(bytes, 0, header)) throw std::runtime_error("the output does not begin with the Content-type line");
    if (bytes.size() < header.size() + closing.size() ||
        !startsWithAt(bytes, bytes.size() - closing.size(), closing)) {
        throw std::runtime_error("the output does not end with the closing boundary");
    }
    // The CR LF that opens the first part header (or the closing boundary)
    // is the empty line that ends the CGI header block.
    if (!startsWithAt(bytes, header.size(), "\r\n")) throw std::runtime_error("no empty line after the header");

    std::vector<std::pair<size_t, size_t>> parts;  // begin, end of each JPEG
    size_t pos = header.size();
    const size_t end = bytes.size() - closing.size();
    while (pos < end) {
        if (!startsWithAt(bytes, pos, partHeader)) {
            throw std::runtime_error("expected a part header at offset " + std::to_string(pos));
        }
        const size_t begin = pos + partHeader.size();
        size_t next = find(bytes, "\r\n--" + kBoundary, begin);
        if (next == std::string::npos || next > end) next = end;
        // Live output (-l) writes each next part's header ahead of its JPEG,
        // so the last header announces a part that ends empty.
        if (next == begin && next == end) break;
        if (next - begin < 4 || bytes[begin] != 0xFF || bytes[begin + 1] != 0xD8 || bytes[next - 2] != 0xFF ||
            bytes[next - 1] != 0xD9) {
            throw std::runtime_error("part " + std::to_string(parts.size() + 1) + " is not a JPEG from SOI to EOI");
        }
        parts.emplace_back(begin, next);
        pos = next;
    }
    if (parts.empty()) throw std::runtime_error("the output holds no frame");

    writeFile(outDir + "/first.jpg", bytes.data() + parts.front().first, parts.front().second - parts.front().first);
    writeFile(outDir + "/last.jpg", bytes.data() + parts.back().first, parts.back().second - parts.back().first);
    const Image last = decodeJpeg(readFile(outDir + "/last.jpg"), "last part");
    std::cout << "parts=" << parts.size() << " body_bytes=" << bytes.size() - header.size() - 2
              << " width=" << last.width << " height=" << last.height << "\n";
    return 0;
}

int compare(const std::string& shotFile, int x, int y, const std::string& firstFile, const std::string& lastFile,
            double maxLast, double minFirst)
{
    const Image shot = readPpm(shotFile);
    const Image first = decodeJpeg(readFile(firstFile), firstFile);
    const Image last = decodeJpeg(readFile(lastFile), lastFile);
    if (first.width != last.width || first.height != last.height) {
        throw std::runtime_error("first and last frame differ in size");
    }
    const double toLast = meanAbsDiff(shot, x, y, last);
    const double toFirst = meanAbsDiff(shot, x, y, first);
    const double firstToLast = meanAbsDiff(first, 0, 0, last);
    std::printf("first frame vs last frame:          mean abs difference %7.3f\n", firstToLast);
    std::printf("shown picture vs LAST frame:        mean abs difference %7.3f (must be <= %.1f)\n", toLast, maxLast);
    std::printf("shown picture vs FIRST frame:       mean abs difference %7.3f (must be >= %.1f)\n", toFirst, minFirst);
    bool ok = true;
    if (firstToLast < minFirst) {
        std::printf("FAIL: the stream's first and last frames are too alike to tell apart\n");
        ok = false;
    }
    if (toLast > maxLast) {
        std::printf("FAIL: the browser does not show the last frame\n");
        ok = false;
    }
    if (toFirst < minFirst) {
        std::printf("FAIL: the browser still shows (something close to) the first frame\n");
        ok = false;
    }
    return ok ? 0 : 1;
}

int usage()
{
    std::cerr << "usage: push_check free-port\n"
                 "       push_check split PUSH_FILE OUT_DIR\n"
                 "       push_check compare SCREENSHOT.ppm X Y FIRST.jpg LAST.jpg MAX_LAST MIN_FIRST\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "free-port" && argc == 2) return freePort();
        if (command == "split" && argc == 4) return split(argv[2], argv[3]);
        if (command == "compare" && argc == 9) {
            return compare(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), argv[5], argv[6], std::stod(argv[7]),
                           std::stod(argv[8]));
        }
        return usage();
    } catch (const std::exception& e) {
        std::cerr << "push_check: " << e.what() << "\n";
        return 1;
    }
}
