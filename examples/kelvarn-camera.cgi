#!/bin/sh
# kelvarn-camera.cgi: shows a Zovik camera's live picture in a web browser.
#
# Drop this script into your web server's CGI directory, make it executable
# and point an <img> at it:
#
#     <img src="/cgi-bin/kelvarn-camera.cgi" alt="camera">
#
# It fetches the camera's stream with curl and lets kelvarn turn it into a
# multipart/x-mixed-replace (server-push) response; the browser replaces the
# picture with every frame that arrives.
#
# Settings, read from the environment (set them in the web server's
# configuration, e.g. SetEnv in Apache or setenv.add-environment in
# lighttpd), or edit the defaults here:

# Address of the camera: host name or IP, optionally with :port.
KELVARN_CAMERA=${KELVARN_CAMERA:-camera.example}
# The converter; a bare name is looked up in PATH.
KELVARN=${KELVARN:-kelvarn}
# Where the converter's status lines go. They come at a rate of several per
# frame, so they are thrown away unless you name a file here.
KELVARN_LOG=${KELVARN_LOG:-/dev/null}

# kelvarn's first output line is the Content-type header of the response,
# and the CR LF in front of the first part ends the header block, so its
# output is passed on unchanged. Headers printed before it are allowed;
# this keeps proxies and browsers from caching the live picture.
printf 'Cache-Control: no-cache, no-store\r\n'

# When the browser goes away, the web server closes the pipe: kelvarn and
# then curl end on SIGPIPE, so nothing keeps reading from the camera.
curl --silent --show-error --no-buffer \
    "http://${KELVARN_CAMERA}/control/faststream.jpg?stream=Zovik" 2>>"$KELVARN_LOG" |
    "$KELVARN" -s 2>>"$KELVARN_LOG"
