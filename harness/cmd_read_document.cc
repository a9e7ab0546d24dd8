// read-document FILE: the document as read, {kind, title, notes, chapters: [{title, text}]}.

#include "core/documents/document.h"
#include "harness/harness.h"

namespace brenvik::harness {
namespace {

// Takes exactly one positional word, the file path. Chapters keep the order of document.chapters,
// and the kind is written as the name from document_kind_name.
Result<nlohmann::json> read_document_command(Args& args) {
  auto words = TRY(args.positional(1));
  Document document = TRY(read_document(words[0]));
  nlohmann::json chapters = nlohmann::json::array();
  for (const auto& chapter : document.chapters)
    chapters.push_back(nlohmann::json{{"title", chapter.title}, {"text", chapter.text}});
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = document_kind_name(document.kind);
  out["title"] = document.title;
  out["notes"] = document.notes;
  out["chapters"] = std::move(chapters);
  return out;
}

Registration reg{"read-document", "read-document FILE", &read_document_command};

}  // namespace
}  // namespace brenvik::harness
