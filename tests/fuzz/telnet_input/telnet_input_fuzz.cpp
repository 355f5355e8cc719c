// A telnet client's bytes through the test shell's telnet decoder and line
// editor, once with small bounds (so inputs reach them) and once with the
// real ones.
//
// Input: byte 0 the receive size - 1, then the bytes the client sends,
// handed over in blocks of that size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/line_editor.h"
#include "shell/telnet_codec.h"

namespace {

void run(std::string_view stream, std::size_t block, std::size_t max_line, std::size_t max_history) {
  telnet::Decoder decoder;
  LineEditor editor(max_line, max_history);
  for (std::size_t at = 0; at < stream.size(); at += block) {
    const std::string data = decoder.feed(stream.substr(at, block));
    for (const auto& action : editor.feed(data)) {
      if (action.kind == LineEditor::Action::Kind::Line && action.text.size() > max_line) std::abort();
    }
    // The line and the history stay within their bounds.
    if (editor.currentCommand().size() > max_line || editor.commandHistory().size() > max_history ||
        editor.historyIndex() < -1 || editor.historyIndex() > static_cast<int>(editor.commandHistory().size()))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t block = std::size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  run(stream, block, 16, 3);
  run(stream, block, LineEditor::kMaxLine, LineEditor::kMaxHistory);
  return 0;
}
