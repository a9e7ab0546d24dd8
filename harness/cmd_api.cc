// api: the local request API on a data home, driven by JSON lines on standard input, without a
// window. Each input line {"id": any, "cmd": METHOD, "args": PARAMS} is one request; its reply
// comes as {"id","result"} or {"error","id"} when it ends, and every event of the core as
// {"event","payload"}, each line written whole. At the end of input every reply is written, then
// the core is destroyed (its runs, waits and jobs stopped and joined). --anthropic-url sends the
// Anthropic key checks to another address, so that tests never leave this computer; --hold-undo
// stops every undo just before it renames its restored file into place, printing {"held": the
// temporary file's path}, so that a test can kill the process there; --hold-undo-record stops
// every undo once the file is restored or removed, before the undo is recorded, printing {"held":
// the file's path}; --mcp-limit-ms shortens how
// long a run's request to an MCP server may take; --hold-first-start POINT stops a start that makes
// the database at that moment of it (app/device_key.h), printing {"held": POINT};
// --hold-skill-record stops every skill build once its folder is in place, before its record,
// printing {"held": the folder's path}; --hold-write stops every write_file once the file is
// replaced, before its result is recorded, printing {"held": the file's path}; --alone-look-ms
// sets how long the look at what other processes record sleeps while no other process is on the
// data home and an open of its lock file would wake it (30000); --approval-ttl-ms gives a person
// that long to decide each approval request instead of fifteen minutes.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/data_home.h"
#include "app/device_key.h"
#include "app/local_api.h"
#include "app/private_files.h"
#include "base/json_reader.h"
#include "core/agent/gate.h"
#include "core/skill_builder/builder.h"
#include "core/tools/file_tools.h"
#include "core/tools/undo.h"
#include "harness/harness.h"
#include "store/approvals.h"

namespace brenvik::harness {
namespace {

class LinePrinter {
 public:
  void print(const nlohmann::json& value) {
    std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex m_mutex;
};

Result<uint64_t> number_option(Args& args, std::string_view name, uint64_t fallback, uint64_t max) {
  auto text = TRY(args.option(name));
  if (!text)
    return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (text->empty() || *end != '\0' || errno != 0 || value > max || (*text)[0] == '-')
    return fail(std::string(name) + " takes a number up to " + std::to_string(max));
  return value;
}

Result<nlohmann::json> api_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  auto script = TRY(args.option("--script"));
  app::LocalApiOptions options;
  options.mock_pause_ms = TRY(number_option(args, "--pause-ms", 35, 3'600'000));
  options.schedule_tick =
      std::chrono::milliseconds(TRY(number_option(args, "--tick-ms", 20'000, 86'400'000)));
  options.phone_port = static_cast<uint16_t>(TRY(number_option(args, "--phone-port", 7311, 65535)));
  options.anthropic_api = TRY(args.option("--anthropic-url"));
  const bool hold_undo = args.flag("--hold-undo");
  const bool hold_undo_record = args.flag("--hold-undo-record");
  auto hold_first_start = TRY(args.option("--hold-first-start"));
  const bool hold_skill_record = args.flag("--hold-skill-record");
  const bool hold_write = args.flag("--hold-write");
  options.mcp_answer_limit =
      std::chrono::milliseconds(TRY(number_option(args, "--mcp-limit-ms", 60'000, 3'600'000)));
  options.alone_look = std::chrono::milliseconds(TRY(number_option(
      args, "--alone-look-ms", static_cast<uint64_t>(daemon::kForeignAlone.count()), 86'400'000)));
  const uint64_t approval_ttl = TRY(number_option(
      args, "--approval-ttl-ms", static_cast<uint64_t>(kApprovalTimeToLiveMs), 86'400'000));
  TRY(args.positional(0));
  agent::set_approval_time_to_live(static_cast<int64_t>(approval_ttl));

  std::filesystem::path home = TRY(app::create_private_dir(data));
  if (script) {
    std::string steps = TRY_CONTEXT(app::read_small_file(*script), "cannot read " + *script);
    app::SettingsLock lock = TRY(app::SettingsLock::acquire(home));
    TRY(app::replace_file(home / "demo-script.json", steps, 0666));
  }

  LinePrinter printer;
  app::EventSink sink([&printer](std::string_view name, JsonValue payload) {
    printer.print({{"event", std::string(name)}, {"payload", std::move(payload)}});
  });
  if (hold_undo) {
    // Says where the undo stopped, then keeps it there until the test kills the process.
    tools::set_undo_pause([&printer](const std::filesystem::path& temporary) {
      printer.print({{"held", temporary.string()}});
      std::this_thread::sleep_for(std::chrono::minutes(10));
    });
  }
  if (hold_undo_record) {
    tools::set_undo_record_pause([&printer](const std::filesystem::path& target) {
      printer.print({{"held", target.string()}});
      std::this_thread::sleep_for(std::chrono::minutes(10));
    });
  }
  if (hold_write) {
    tools::set_write_pause([&printer](const std::filesystem::path& target) {
      printer.print({{"held", target.string()}});
      std::this_thread::sleep_for(std::chrono::minutes(10));
    });
  }
  if (hold_skill_record) {
    skills::set_save_pause([&printer](const std::filesystem::path& folder) {
      printer.print({{"held", folder.string()}});
      std::this_thread::sleep_for(std::chrono::minutes(10));
    });
  }
  if (hold_first_start) {
    app::set_first_start_pause([&printer, at = *hold_first_start](std::string_view point) {
      if (point != at)
        return;
      printer.print({{"held", at}});
      std::this_thread::sleep_for(std::chrono::minutes(10));
    });
  }
  std::shared_ptr<app::LocalApi> api = TRY(app::create_local_api(home, sink, options));

  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = parse_json(line);
    const nlohmann::json* cmd = nullptr;
    if (request && request->is_object()) {
      auto found = request->find("cmd");
      if (found != request->end() && found->is_string())
        cmd = &*found;
    }
    if (!cmd) {
      printer.print({{"error", "bad request line"}, {"id", nullptr}});
      continue;
    }
    nlohmann::json id = request->value("id", nlohmann::json());
    nlohmann::json params = request->value("args", nlohmann::json());
    api->handle(cmd->get<std::string>(), std::move(params),
                [&printer, id](Result<JsonValue> reply) {
                  if (reply)
                    printer.print({{"id", id}, {"result", std::move(*reply)}});
                  else
                    printer.print({{"error", reply.error().message()}, {"id", id}});
                });
  }
  api.reset();  // every accepted request answered, then everything stopped and joined
  return nlohmann::json(nlohmann::json::value_t::discarded);
}

Registration api_reg{
    "api",
    "api --data DIR [--script MOCK.json] [--pause-ms N] [--tick-ms N] [--phone-port P] "
    "[--anthropic-url URL] [--hold-undo] [--hold-undo-record] [--hold-first-start POINT] "
    "[--hold-skill-record] [--hold-write] [--mcp-limit-ms N] [--alone-look-ms N] "
    "[--approval-ttl-ms N]",
    &api_command};

}  // namespace
}  // namespace brenvik::harness
