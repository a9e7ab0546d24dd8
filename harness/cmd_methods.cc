// methods: the names of the local dispatcher's table, in table order, as one JSON array, so that a
// test can hold the page's list of methods against the core's.

#include "app/dispatcher.h"
#include "harness/harness.h"

namespace brenvik::harness {
namespace {

Result<nlohmann::json> methods_command(Args& args) {
  TRY(args.positional(0));
  nlohmann::json names = nlohmann::json::array();
  for (const auto& row : app::method_table())
    names.push_back(std::string(row.name));
  return names;
}

Registration methods_reg{"methods", "methods", &methods_command};

}  // namespace
}  // namespace brenvik::harness
