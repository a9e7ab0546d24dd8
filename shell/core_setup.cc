#include "shell/core_setup.h"

namespace brenvik::shell {
namespace {

// Until the local request API is part of the program, every method says so.
class NoCore : public RequestHandler {
 public:
  void handle(std::string, nlohmann::json, Reply reply) override {
    reply(fail("the core is not part of this build yet"));
  }
};

}  // namespace

Result<std::shared_ptr<RequestHandler>> setup_core(EventPush) {
  return std::make_shared<NoCore>();
}

}  // namespace brenvik::shell
