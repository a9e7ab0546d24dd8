#pragma once

// The skill methods of the local surface: list, estimate, add (a background job), the job's
// status and stop, show, read, switch, export and remove. Each method reads its parameters in
// its fixed order; the first that fails decides the error text, and a failed request changes
// nothing.

#include <string>

#include "app/dispatcher.h"

namespace brenvik::app {

Result<JsonValue> method_skills(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_skill_estimate(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_skill_add(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_skill_job(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_skill_stop(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_skill_show(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_skill_read(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_skill_active(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_skill_export(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_skill_remove(LocalApi& api, const JsonValue& params);

// A document path as given (not trimmed): absolute, and a regular file once links are followed.
Result<void> check_document_path(const std::string& path);

// Exactly "technical" or "prose".
Result<void> check_document_kind(const std::string& kind);

// Writes the skill as a ZIP archive into a new file at `path`, never through a link or over
// anything already there; a failed export removes the file it made.
Result<void> write_export_file(LocalApi& api, const std::string& name, const std::string& path);

}  // namespace brenvik::app
