#pragma once
// The request's body as get's options make it, as curl makes it: -d (several joined with "&"),
// --data-urlencode, --json, and the multipart form of -F and --form-string; and the ranges of
// -r.

#include <telwire/HttpForm.h>
#include <telwire/HttpTransfer.h>

#include <string>
#include <vector>

#include "Arguments.h"

namespace telwire::cli {

/// Sets the body, its method (POST unless -X or -T says otherwise) and its Content-Type (and
/// --json's Accept) unless a -H line gives one. Throws a usage Failure on a form it cannot read
/// and a local-file one on a file it cannot open.
void SetRequestBody(const Arguments& arguments, HttpRequest& request);

/// curl's --data-urlencode: "content", "=content", "name=content", "@file", "name@file"; the
/// content percent-encoded (all but letters, digits and "-._~"), the name as it stands.
std::string UrlEncodedData(const std::string& text);

/// One -F (or --form-string when literal): "name=value", "name=@path", "name=<path", each
/// with ";type=..." and ";filename=..." after it; a value in double quotes may hold ";".
HttpFormPart FormPart(const std::string& text, bool literal);

/// -r: "0-499,1000-,-500"; a usage Failure for anything else.
std::vector<HttpByteRange> ParseRanges(const std::string& text);

}  // namespace telwire::cli
