// tidemark-decode: runs the frame decoder over a capture file (a path or
// standard input) and prints, per frame, a summary line and then each event's
// exact JSON text, or the frame's error class and debug rendering.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tidemark/event_json.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/json_writer.hpp"

namespace {

std::int64_t wall_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string optional_number(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "null";
}

// The JSON string form of `text`, escaped as event texts are.
std::string json_string(std::string_view text) {
  std::string out;
  tidemark::ipc::append_json_string(out, text);
  return out;
}

// Reads exactly `size` bytes; false at a clean end before the first byte.
bool read_exact(std::istream& in, char* data, std::size_t size, bool& truncated) {
  in.read(data, static_cast<std::streamsize>(size));
  const auto got = static_cast<std::size_t>(in.gcount());
  truncated = got != 0 && got != size;
  return got == size;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tidemark-decode: decode the frames of a capture file"};
  std::string path = "-";
  std::optional<std::int64_t> now_us;
  app.add_option("capture", path, "capture file, or - for standard input")->capture_default_str();
  app.add_option("--now-us", now_us, "receipt time for every event (default: the wall clock)");
  CLI11_PARSE(app, argc, argv);

  std::ifstream file;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      std::cerr << "tidemark-decode: cannot open " << path << std::endl;
      return 1;
    }
  }
  std::istream& in = path == "-" ? std::cin : file;

  std::vector<std::byte> frame;
  std::string out;
  for (std::uint64_t index = 0;; ++index) {
    unsigned char header[4];
    bool truncated = false;
    if (!read_exact(in, reinterpret_cast<char*>(header), 4, truncated)) {
      if (!truncated) break;
      std::cerr << "tidemark-decode: frame " << index << ": capture ends inside a length header"
                << std::endl;
      return 1;
    }
    const std::uint32_t len = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                              std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    // Read in slices so a length that claims more than the file holds fails
    // at the file's end instead of allocating the claimed size up front.
    std::size_t have = 0;
    frame.clear();
    while (have < len) {
      const std::size_t slice = std::min<std::size_t>(len - have, 1 << 20);
      frame.resize(have + slice);
      bool partial = false;
      if (!read_exact(in, reinterpret_cast<char*>(frame.data() + have), slice, partial)) {
        std::cerr << "tidemark-decode: frame " << index << " claims " << len
                  << " bytes but the capture ends first" << std::endl;
        return 1;
      }
      have += slice;
    }
    auto decoded = tidemark::decode::decode_frame(frame, now_us ? *now_us : wall_now_us());
    out.clear();
    if (decoded) {
      out += "{\"frame\":" + std::to_string(index) + ",\"kind\":" +
             json_string(tidemark::decode::label(decoded->kind)) +
             ",\"seq\":" + optional_number(decoded->seq) +
             ",\"event_time_us\":" + optional_number(decoded->event_time_us) +
             ",\"events\":" + std::to_string(decoded->events.size()) + "}\n";
      for (const auto& event : decoded->events) {
        tidemark::ipc::append_event_json(event, out);
        out += '\n';
      }
    } else {
      out += "{\"frame\":" + std::to_string(index) +
             ",\"error\":" + json_string(decoded.error().class_label()) +
             ",\"debug\":" + json_string(decoded.error().debug_string()) + "}\n";
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 0;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
