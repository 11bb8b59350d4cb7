// The named fields of a request body, whichever way the caller sent them: the pages send
// form data (URL-encoded or multipart), the host sends JSON objects.
#pragma once

#include <map>
#include <string>

#include "fake_service/http_message.h"

namespace orvanta::testing {

// Field names to text values. JSON members that are not strings are written as JSON text;
// a body the content type doesn't describe gives no fields.
std::map<std::string, std::string> body_fields(const FakeRequest& request);

// The field of that name; empty when there is none.
std::string form_field(const std::map<std::string, std::string>& fields, const std::string& name);

}  // namespace orvanta::testing
