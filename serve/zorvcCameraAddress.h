// A camera's URL, split into the address curl connects to and its credentials.
#pragma once

#include <string>

// The credentials never travel inside the URL handed to curl or shown to
// anyone: curl gets them through CURLOPT_USERNAME and CURLOPT_PASSWORD, and
// logs and the status page get the URL with the password as "***".
class zorvcCameraAddress {
public:
    // Accepts http and https URLs only. On failure, error says why (without
    // repeating the URL, which may hold a password).
    static bool parse(const std::string& text, zorvcCameraAddress& address, std::string& error);

    const std::string& url() const { return bareUrl; }      // without user and password
    const std::string& shown() const { return shownUrl; }   // password replaced by ***
    const std::string& user() const { return userName; }
    const std::string& password() const { return passwordText; }
    bool hasCredentials() const { return !userName.empty() || !passwordText.empty(); }
    bool hasPassword() const { return !passwordText.empty(); }

private:
    std::string bareUrl;
    std::string shownUrl;
    std::string userName;
    std::string passwordText;
};
