// Splitting a camera URL with libcurl's URL parser, so that what curl
// connects to is exactly what was checked.
#include "serve/zorvcCameraAddress.h"

#include <curl/curl.h>

namespace {

// Owns a CURLU and frees it on every way out.
struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
};

// One part of the URL, decoded; empty when the URL has none.
std::string part(CURLU* url, CURLUPart which, unsigned flags)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr)
        return std::string();
    std::string result(text);
    curl_free(text);
    return result;
}

}  // namespace

bool zorvcCameraAddress::parse(const std::string& text, zorvcCameraAddress& address, std::string& error)
{
    UrlHandle url;
    if (url.handle == nullptr || curl_url_set(url.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        error = "not a valid URL";
        return false;
    }
    const std::string scheme = part(url.handle, CURLUPART_SCHEME, 0);
    if (scheme != "http" && scheme != "https") {
        error = "only http and https URLs are accepted";
        return false;
    }
    address.userName = part(url.handle, CURLUPART_USER, CURLU_URLDECODE);
    address.passwordText = part(url.handle, CURLUPART_PASSWORD, CURLU_URLDECODE);
    curl_url_set(url.handle, CURLUPART_USER, nullptr, 0);
    curl_url_set(url.handle, CURLUPART_PASSWORD, nullptr, 0);
    address.bareUrl = part(url.handle, CURLUPART_URL, 0);
    if (address.bareUrl.empty()) {
        error = "not a valid URL";
        return false;
    }
    if (address.hasCredentials()) {
        curl_url_set(url.handle, CURLUPART_USER, address.userName.c_str(), CURLU_URLENCODE);
        if (address.hasPassword())
            curl_url_set(url.handle, CURLUPART_PASSWORD, "***", 0);
        address.shownUrl = part(url.handle, CURLUPART_URL, 0);
    } else {
        address.shownUrl = address.bareUrl;
    }
    return true;
}
