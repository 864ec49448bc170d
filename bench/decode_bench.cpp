// Decoding throughput: decode_frame then event_to_json of every event, over the realistic mix
// and over one worst case per path. Reports frame bytes/s, frames/s and events/s. For the
// realistic mix, two more cases split the figure: decoding alone, and decoding with each event
// written as the service writes it (its JSON behind a 4-byte frame header, in a buffer of its
// own), which is what one frame costs the service.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tidemark/event_json.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/ipc_frame.hpp"
#include "tidemark/traffic/frame_builder.hpp"
#include "tidemark/traffic/realistic_stream.hpp"

namespace {

using namespace tidemark;
using traffic::byte_vector;
using traffic::cbor;

constexpr std::int64_t now = 1700000000000000;

struct corpus {
  std::vector<byte_vector> frames;
  std::size_t bytes = 0;
  std::size_t events = 0;
};

// Decodes every frame once and checks the result before anything is timed.
corpus checked(std::vector<byte_vector> frames, bool expect_errors = false) {
  corpus c;
  c.frames = std::move(frames);
  for (const auto& f : c.frames) {
    c.bytes += f.size();
    auto r = decode::decode_frame(f, now);
    if (!r) {
      if (expect_errors) continue;
      std::fprintf(stderr, "benchmark frame failed: %s\n", r.error().debug_string().c_str());
      std::abort();
    }
    if (expect_errors) {
      std::fprintf(stderr, "benchmark frame was expected to fail\n");
      std::abort();
    }
    for (const auto& e : r->events) {
      if (!ipc::event_to_json(e)) std::abort();
      ++c.events;
    }
  }
  return c;
}

// What is done with each decoded event.
enum class output {
  event_json,  // event_to_json
  none,        // nothing: decoding alone
  ipc_frame,   // header and JSON in one buffer per event, as the service frames it
};

void run(benchmark::State& state, const corpus& c, output mode = output::event_json) {
  for (auto _ : state) {
    for (const auto& f : c.frames) {
      auto r = decode::decode_frame(f, now);
      if (r && mode == output::event_json) {
        for (const auto& e : r->events) {
          auto text = ipc::event_to_json(e);
          benchmark::DoNotOptimize(text);
        }
      } else if (r && mode == output::ipc_frame) {
        for (const auto& e : r->events) {
          std::string wire;
          wire.append(ipc::frame_header_size, '\0');
          ipc::append_event_json(e, wire);
          benchmark::DoNotOptimize(wire);
        }
      } else {
        benchmark::DoNotOptimize(r);
      }
    }
  }
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(c.bytes));
  state.SetItemsProcessed(iterations * static_cast<std::int64_t>(c.frames.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(c.frames.size()) * static_cast<double>(iterations),
                         benchmark::Counter::kIsRate);
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(c.events) * static_cast<double>(iterations), benchmark::Counter::kIsRate);
}

// The realistic mix. With 2000 frames (about 4.5 MB) the input streams from memory; with 200
// (about 450 KB) it stays in cache, as a frame just read from the socket does.
void realistic_mix(benchmark::State& state) {
  static const corpus large = checked(traffic::realistic_frames(20240501, 2000));
  static const corpus small = checked(traffic::realistic_frames(20240501, 200));
  static const corpus tiny = checked(traffic::realistic_frames(20240501, 20));
  run(state, state.range(0) == 2000 ? large : state.range(0) == 200 ? small : tiny);
}
BENCHMARK(realistic_mix)->ArgName("frames")->Arg(2000)->Arg(200)->Arg(20);

// The realistic mix in cache (200 frames), decoded only and decoded into IPC frames.
const corpus& realistic_in_cache() {
  static const corpus c = checked(traffic::realistic_frames(20240501, 200));
  return c;
}
void realistic_decode_only(benchmark::State& state) {
  run(state, realistic_in_cache(), output::none);
}
BENCHMARK(realistic_decode_only);
void realistic_decode_and_ipc_frame(benchmark::State& state) {
  run(state, realistic_in_cache(), output::ipc_frame);
}
BENCHMARK(realistic_decode_and_ipc_frame);

// One commit whose record is a map of many keys in reverse byte order: the key sort.
void worst_record_map_reorder(benchmark::State& state) {
  static const corpus c = [] {
    std::vector<std::pair<cbor, cbor>> pairs;
    for (int i = 999; i >= 0; --i) {
      char key[8];
      std::snprintf(key, sizeof key, "k%03d", i);
      pairs.emplace_back(cbor(key), cbor(i));
    }
    traffic::commit_contents contents;
    contents.ops = {{"create", "a.b.c/k", cbor::map(std::move(pairs))}};
    return checked({traffic::commit_frame(contents)});
  }();
  run(state, c);
}
BENCHMARK(worst_record_map_reorder);

// Record text where every byte needs an escape: the string writer's slow path.
void worst_record_escapes(benchmark::State& state) {
  static const corpus c = [] {
    std::string text(16000, '\x01');
    for (std::size_t i = 0; i < text.size(); i += 3) text[i] = '"';
    traffic::commit_contents contents;
    contents.ops = {{"create", "a.b.c/k", cbor::dag_map({{"text", text}})}};
    return checked({traffic::commit_frame(contents)});
  }();
  run(state, c);
}
BENCHMARK(worst_record_escapes);

// Byte strings in records: base64 output.
void worst_record_bytes(benchmark::State& state) {
  static const corpus c = [] {
    traffic::commit_contents contents;
    contents.ops = {
        {"create", "a.b.c/k", cbor::dag_map({{"data", cbor::bytes(byte_vector(16000))}})}};
    return checked({traffic::commit_frame(contents)});
  }();
  run(state, c);
}
BENCHMARK(worst_record_bytes);

// An archive of many small blocks: the CAR walk and the sorted block index.
void worst_car_many_blocks(benchmark::State& state) {
  static const corpus c = [] {
    traffic::car_builder car;
    std::vector<cbor> ops;
    for (int i = 0; i < 2000; ++i) {
      const cbor record = cbor::dag_map({{"i", i}});
      const auto key = car.add(record.encoded());
      if (i % 100 == 0) {
        ops.push_back(cbor::dag_map({{"action", "create"},
                                     {"path", "a.b.c/k" + std::to_string(i)},
                                     {"cid", cbor::link(key)}}));
      }
    }
    const cbor body = cbor::dag_map({{"seq", 1},
                                     {"repo", "did:plc:x"},
                                     {"rev", "r"},
                                     {"blocks", cbor::bytes(car.bytes())},
                                     {"ops", cbor::array(std::move(ops))}});
    return checked({traffic::frame(traffic::message_header("#commit"), body)});
  }();
  run(state, c);
}
BENCHMARK(worst_car_many_blocks);

// A body nested 256 deep around a large array: the frame reader's checking pass and walks.
void worst_frame_nesting(benchmark::State& state) {
  static const corpus c = [] {
    cbor inner = cbor::array(std::vector<cbor>(4000, cbor(1)));
    for (int i = 0; i < 254; ++i) inner = cbor::array({inner});
    return checked({traffic::frame(traffic::message_header("#info"),
                                   cbor::dag_map({{"seq", 1}, {"x", inner}}))});
  }();
  run(state, c);
}
BENCHMARK(worst_frame_nesting);

// A commit that fails on its last record: the error path after all the work.
void worst_late_failure(benchmark::State& state) {
  static const corpus c = [] {
    traffic::realistic_stream stream(5);
    traffic::commit_contents contents;
    for (int i = 0; i < 8; ++i) {
      contents.ops.push_back(
          {"create", "app.bsky.feed.post/" + std::to_string(i), stream.post_record()});
    }
    contents.ops.push_back(
        {"create", "a.b.c/bad", cbor::map({{cbor("a"), cbor(1)}, {cbor("a"), cbor(2)}})});
    return checked({traffic::commit_frame(contents)}, true);
  }();
  run(state, c);
}
BENCHMARK(worst_late_failure);

}  // namespace

BENCHMARK_MAIN();
