/*
 * Runs PDF text extraction in a separate child process and accepts its result only when everything
 * checks out. read_pdf_text checks the signature first, then calls extract_pdf_text, normalizes
 * line ends and rejects text too thin to be real. extract_pdf_text starts the program's own
 * launcher in PDF mode, through the sandbox when Landlock is available. It feeds the bytes to the
 * child's stdin and collects its stdout in one poll loop, also watching the child's pidfd. A
 * deadline or an output bound ends the child's whole group, and the output counts only after a
 * clean exit 0 whose length header matches the text.
 */
#include "core/documents/pdf_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/documents/text_measures.h"
#include "core/sandbox/runner.h"
#include "core/sandbox/spawner.h"

namespace brenvik {
namespace {

using sandbox::probe_landlock;
using sandbox::sandbox_launcher_path;
using sandbox::spawn_child;
using sandbox::SpawnRequest;
using Clock = std::chrono::steady_clock;

// "%PDF-" must start before offset 1024. The window is 4 bytes longer so that a marker starting at
// offset 1023 still fits in it whole.
constexpr size_t kSignatureReach = 1024;
// How long a killed group may take to go before we stop waiting for it.
constexpr std::chrono::milliseconds kGroupGoneBound{10000};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// O_CLOEXEC keeps the raw ends out of any program executed later. On failure nothing is returned
// and no descriptor is left open.
std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// SIGPIPE from writing to a child that stopped reading must not end the process: blocked on
// this thread while the child runs, and any that arrived taken before the mask returns.
class SigpipeBlock {
 public:
  // Notes whether SIGPIPE was already pending before blocking it. The destructor then drains only
  // signals that arrived under the block, and an earlier pending one is left to be delivered under
  // the old mask.
  SigpipeBlock() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!m_was_pending) {
      timespec zero{};
      // A zero timeout makes sigtimedwait take a pending SIGPIPE without waiting; the loop stops
      // when none is left. The old mask is restored only after this.
      while (sigtimedwait(&m_set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }

 private:
  sigset_t m_set;
  sigset_t m_old;
  bool m_was_pending = false;
};

// "<length>\n<text>": the text, when the length matches.
std::optional<std::string> parse_child_output(std::string_view output) {
  // The length line must be present, non-empty and at most 20 bytes, which covers the decimal
  // digits of any size_t. Example: "5\nhello" passes, while "5\nhell" is a cut answer and gives
  // nothing.
  size_t newline = output.find('\n');
  if (newline == std::string_view::npos || newline == 0 || newline > 20)
    return std::nullopt;
  size_t length = 0;
  // The digits must run exactly up to the newline, so "5x\n…" fails. from_chars takes no sign or
  // spaces.
  auto [end, ec] = std::from_chars(output.data(), output.data() + newline, length);
  if (ec != std::errc() || end != output.data() + newline)
    return std::nullopt;
  std::string_view text = output.substr(newline + 1);
  if (text.size() != length)
    return std::nullopt;
  return to_valid_utf8(text);
}

}  // namespace

bool has_pdf_signature(std::string_view bytes) {
  // Example: a marker at offset 1023 lies inside the 1028-byte window and is accepted. One at
  // offset 1024 would need byte 1028, so it is never found.
  size_t found = bytes.substr(0, kSignatureReach + 4).find("%PDF-");
  return found != std::string_view::npos && found < kSignatureReach;
}

std::string normalize_pdf_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // CR LF becomes one "\n" because the LF is skipped, and a lone CR also becomes "\n". A form
  // feed, which the child writes between pages, becomes a blank line. So "a\r\nb\fc" gives
  // "a\nb\n\nc".
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
    } else if (c == '\f') {
      out += "\n\n";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> read_pdf_text(std::string_view bytes, std::vector<std::string>& notes) {
  // The signature is checked before anything else, so a file that is not a PDF never starts a
  // child.
  if (!has_pdf_signature(bytes))
    return fail("The file is not a PDF, or it is damaged and cannot be read.",
                ErrorKind::InvalidInput);
  auto raw = extract_pdf_text(bytes);
  if (!raw)
    return fail(
        "The PDF could not be read. It may be damaged, protected with a password, or use an "
        "unusual format.",
        ErrorKind::InvalidInput);
  std::string text = normalize_pdf_text(*raw);
  // Fewer than kMinPdfVisibleChars (200) visible characters is taken as image-only pages. The
  // layout note is added only when the text is returned.
  if (count_visible_chars(text) < kMinPdfVisibleChars)
    return fail("This PDF seems to be scanned images with no text, so there is nothing to read.",
                ErrorKind::InvalidInput);
  notes.emplace_back(
      "PDF text was read without layout: tables, formulas and code may have lost their shape");
  return text;
}

std::optional<std::string> extract_pdf_text(std::string_view bytes, const PdfChildBounds& bounds) {
  auto launcher = sandbox_launcher_path();
  if (!launcher)
    return std::nullopt;
  std::string program = launcher->string();
  SpawnRequest spawn;
  spawn.path = program;
  // Under Landlock the launcher re-runs itself as the sandbox helper. The helper gets the
  // executable's folder as read-only and the program plus kPdfTextMode after "--".
  if (probe_landlock()) {
    // Nothing writable, no network; the program's own folder readable beside the system's.
    spawn.argv = {program,
                  "__sandbox",
                  "--ro",
                  launcher->parent_path().string(),
                  "--",
                  program,
                  std::string(kPdfTextMode)};
  } else {
    spawn.argv = {program, std::string(kPdfTextMode)};
  }
  // The environment is set to an empty list rather than left unset. Only ASAN_OPTIONS is copied
  // into it when it is present.
  spawn.env = std::vector<std::string>{};
  if (const char* options = ::getenv("ASAN_OPTIONS"))
    spawn.env->push_back(std::string("ASAN_OPTIONS=") + options);

  auto in = make_pipe();
  auto out = make_pipe();
  if (!in || !out)
    return std::nullopt;
  spawn.stdin_fd = in->read_end.get();
  spawn.stdout_fd = out->write_end.get();
  // The block is set before the spawn and lasts until the function returns. Writing to a child
  // that stopped reading then gives EPIPE instead of a signal.
  SigpipeBlock no_sigpipe;
  auto child = spawn_child(spawn);
  // The parent drops its copies of the child's ends. Without closing out's write end, reading
  // would never see EOF; without closing in's read end, a dead child's pipe would keep accepting
  // writes.
  in->read_end.reset();
  out->write_end.reset();
  if (!child)
    return std::nullopt;
  auto deadline = Clock::now() + bounds.wall;
  ::fcntl(in->write_end.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out->read_end.get(), F_SETFL, O_NONBLOCK);

  // At a bound: the child's whole group goes, and we wait until it has gone.
  auto abandon = [&] {
    // Used at the deadline, on a poll error and when the output passes its bound. The wait is
    // limited by kGroupGoneBound, and nothing is returned.
    child->kill_group();
    child->wait_group_gone(kGroupGoneBound);
    return std::nullopt;
  };
  std::string output;
  size_t written = 0;
  bool exited = false;
  char chunk[65536];
  // Both conditions are needed. Exit alone can leave data still buffered in the pipe, and EOF
  // alone gives no exit status to check.
  while (out->read_end.valid() || !exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return abandon();
    // The set is rebuilt each round because ends close and `exited` changes. A slot stays -1 when
    // its descriptor is not polled.
    pollfd fds[3];
    nfds_t count = 0;
    int out_slot = -1, in_slot = -1, pid_slot = -1;
    if (out->read_end.valid()) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out->read_end.get(), POLLIN, 0};
    }
    if (in->write_end.valid()) {
      in_slot = static_cast<int>(count);
      fds[count++] = {in->write_end.get(), POLLOUT, 0};
    }
    if (!exited) {
      pid_slot = static_cast<int>(count);
      fds[count++] = {child->pidfd(), POLLIN, 0};
    }
    // Each wait is at most one second, so the deadline is checked again at least that often.
    int ready = ::poll(fds, count, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    // EINTR counts as nothing ready and the loop goes round again. Any other poll error abandons
    // the child.
    if (ready < 0 && errno != EINTR)
      return abandon();
    if (ready <= 0)
      continue;
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      // At most 64 KiB per write, and partial writes simply advance `written`. Closing the end
      // after the last byte gives the child EOF. A hard error such as EPIPE also closes it.
      ssize_t n = ::write(in->write_end.get(), bytes.data() + written,
                          std::min<size_t>(bytes.size() - written, sizeof chunk));
      if (n > 0)
        written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == bytes.size())
        in->write_end.reset();
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      ssize_t n = ::read(out->read_end.get(), chunk, sizeof chunk);
      if (n > 0) {
        output.append(chunk, static_cast<size_t>(n));
        // The default bound is 256 MiB. Passing it ends the child at once rather than buffering
        // more.
        if (output.size() > bounds.output)
          return abandon();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        out->read_end.reset();
      }
    }
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
      // A readable pidfd means the child has exited. Its input end is closed because nothing will
      // read it, and output still in the pipe is drained by later rounds.
      exited = true;
      // Whatever the child left behind goes with it, so its output ends.
      child->kill_group();
      in->write_end.reset();
    }
  }
  child->wait_group_gone(kGroupGoneBound);
  auto info = child->reap();
  // Only a normal exit with status 0 counts. The child's own failures exit with 2 or 3, and a
  // signal, such as the CPU limit's, is not CLD_EXITED.
  if (!info || info->si_code != CLD_EXITED || info->si_status != 0)
    return std::nullopt;
  return parse_child_output(output);
}

}  // namespace brenvik
