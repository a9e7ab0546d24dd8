#include "shell/core_setup.h"

#include <string>
#include <utility>

#include "app/data_home.h"
#include "app/event_sink.h"
#include "app/local_api.h"
#include "app/status.h"
#include "core/mcp/mcp_stdio.h"

namespace brenvik::shell {
namespace {

// The bridge and the core speak the same JSON values: method, params and result pass unchanged.
class Core : public RequestHandler {
 public:
  explicit Core(std::shared_ptr<app::LocalApi> api) : m_api(std::move(api)) {}

  void handle(std::string method, nlohmann::json params, Reply reply) override {
    m_api->handle(std::move(method), std::move(params), std::move(reply));
  }

  Store& store() { return m_api->store(); }

 private:
  std::shared_ptr<app::LocalApi> m_api;
};

}  // namespace

Result<std::shared_ptr<RequestHandler>> start_core(const std::filesystem::path& data_home,
                                                   EventPush push) {
  app::EventSink sink([push = std::move(push)](std::string_view name, JsonValue payload) {
    push(std::string(name), std::move(payload));
  });
  auto api = TRY(app::create_local_api(data_home, std::move(sink)));
  // While the page loads: its first status then finds the probe's answer.
  app::start_sandbox_probe(*api);
  return std::make_shared<Core>(std::move(api));
}

Result<std::shared_ptr<RequestHandler>> setup_core(EventPush push) {
  auto data_home = TRY(app::resolve_data_home());
  return start_core(data_home, std::move(push));
}

void end_core(RequestHandler& core) {
  // Its failure leaves the -wal beside the database, which the next start reads: nothing is lost.
  if (auto* own = dynamic_cast<Core*>(&core))
    (void)own->store().close();
  kill_mcp_servers();
}

}  // namespace brenvik::shell
