/*
 * Runs the three knowledge-graph tools by mapping the tool name and its arguments to a graph
 * command with positional arguments. The graph is first refreshed when it is stale, and the answer
 * text from graph::query_graph becomes the outcome.
 */
#include "core/tools/graph_tools.h"

#include <string>
#include <vector>

#include "core/tools/arguments.h"

namespace brenvik::tools {

Result<ToolOutcome> graph_tool(const ToolContext& context, std::string_view name,
                               const JsonValue& arguments, std::stop_token cancel,
                               const graph::GraphTimeouts& timeouts) {
  // exchange(false) reads and clears the flag in one atomic step, so when several calls find it
  // set, only one of them runs the update.
  if (context.graph_stale && context.graph_stale->exchange(false))
    TRY(graph::update_graph(context.data_home, context.workspace, cancel, timeouts));

  std::string command;
  std::vector<std::string> command_arguments;
  if (name == "graph_query") {
    command = "query";
    command_arguments.push_back(TRY(required_str(arguments, "question")));
  } else if (name == "graph_explain") {
    command = "explain";
    command_arguments.push_back(TRY(required_str(arguments, "name")));
  } else {
    // Any name other than the two above is taken as graph_path, whose arguments are `from` and
    // then `to`, in that order.
    command = "path";
    std::optional<std::string> from = optional_str(arguments, "from");
    if (!from)
      return fail("missing argument `from`", ErrorKind::InvalidInput);
    command_arguments.push_back(std::move(*from));
    command_arguments.push_back(TRY(required_str(arguments, "to")));
  }
  ToolOutcome outcome;
  outcome.result = TRY(graph::query_graph(context.data_home, context.workspace, command,
                                          command_arguments, std::move(cancel), timeouts));
  return outcome;
}

}  // namespace brenvik::tools
