// The JSON text of a StreamEvent. Members are written in their fixed order straight into one
// buffer; the record is already rendered and goes in with a single append.
#include "tidemark/event_json.hpp"

#include "tidemark/json_writer.hpp"

namespace tidemark::ipc {
namespace {

// Appends `,"key":` for a literal key that needs no escaping.
template <std::size_t N>
void key(std::string& out, const char (&k)[N]) {
  out.append(k, N - 1);
}

std::size_t estimated_size(const StreamEvent& e) {
  std::size_t n = 128 + e.did.size();
  if (e.commit) {
    n += e.commit->rev.size() + e.commit->collection.size() + e.commit->rkey.size();
    if (e.commit->cid) n += e.commit->cid->size();
    if (e.commit->record) n += e.commit->record->text().size();
  }
  return n;
}

}  // namespace

void append_event_json(const StreamEvent& e, std::string& out) {
  key(out, "{\"did\":");
  append_json_string(out, e.did);
  key(out, ",\"time_us\":");
  append_json_int(out, e.time_us);
  key(out, ",\"kind\":\"");
  out.append(label(e.kind));
  out.push_back('"');
  if (e.commit) {
    const EventCommit& c = *e.commit;
    key(out, ",\"commit\":{\"rev\":");
    append_json_string(out, c.rev);
    key(out, ",\"operation\":\"");
    out.append(label(c.operation));
    key(out, "\",\"collection\":");
    append_json_string(out, c.collection);
    key(out, ",\"rkey\":");
    append_json_string(out, c.rkey);
    if (c.cid) {
      key(out, ",\"cid\":");
      append_json_string(out, *c.cid);
    }
    if (c.record) {
      key(out, ",\"record\":");
      out.append(c.record->text());
    }
    out.push_back('}');
  }
  if (e.account) {
    const EventAccount& a = *e.account;
    key(out, ",\"account\":{\"seq\":");
    append_json_int(out, a.seq);
    key(out, ",\"did\":");
    append_json_string(out, a.did);
    key(out, ",\"time\":");
    append_json_string(out, a.time);
    key(out, ",\"active\":");
    out.append(a.active ? "true" : "false");
    if (a.status) {
      key(out, ",\"status\":");
      append_json_string(out, *a.status);
    }
    out.push_back('}');
  }
  if (e.identity) {
    const EventIdentity& i = *e.identity;
    key(out, ",\"identity\":{\"seq\":");
    append_json_int(out, i.seq);
    key(out, ",\"did\":");
    append_json_string(out, i.did);
    key(out, ",\"time\":");
    append_json_string(out, i.time);
    if (i.handle) {
      key(out, ",\"handle\":");
      append_json_string(out, *i.handle);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

event_json_result event_to_json(const StreamEvent& event) {
  std::string out;
  out.reserve(estimated_size(event));
  append_event_json(event, out);
  return out;
}

}  // namespace tidemark::ipc
