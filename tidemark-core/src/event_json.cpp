// The JSON text of a StreamEvent. Members are written in their fixed order straight into one
// buffer; the record is already rendered and goes in with a single append.
#include "tidemark/event_json.hpp"

#include <charconv>
#include <cstring>

#include "tidemark/json_writer.hpp"

namespace tidemark::ipc {
namespace {

// Appends `,"key":` for a literal key that needs no escaping.
template <std::size_t N>
void key(std::string& out, const char (&k)[N]) {
  out.append(k, N - 1);
}

// Room for the text of `e` when none of its strings needs an escape: the members' keys,
// punctuation and the widest time_us, plus the strings themselves.
std::size_t estimated_size(const StreamEvent& e) {
  std::size_t n = 160 + e.did.size();
  if (e.commit) {
    n += e.commit->rev.size() + e.commit->collection.size() + e.commit->rkey.size();
    if (e.commit->cid) n += e.commit->cid->size();
    if (e.commit->record) n += e.commit->record->text().size();
  }
  if (e.account) {
    n += e.account->did.size() + e.account->time.size();
    if (e.account->status) n += e.account->status->size();
  }
  if (e.identity) {
    n += e.identity->did.size() + e.identity->time.size();
    if (e.identity->handle) n += e.identity->handle->size();
  }
  return n;
}

// Writes into room already made; every string given to str() is known to need no escape.
class plain_writer {
 public:
  explicit plain_writer(char* p) noexcept : p_(p) {}
  template <std::size_t N>
  void literal(const char (&s)[N]) noexcept {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  void raw(std::string_view s) noexcept {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void str(std::string_view s) noexcept {
    *p_++ = '"';
    raw(s);
    *p_++ = '"';
  }
  void integer(std::int64_t v) noexcept { p_ = std::to_chars(p_, p_ + 20, v).ptr; }
  char* end() const noexcept { return p_; }

 private:
  char* p_;
};

// The commit event whose strings need no escape (nearly all of them), written with one size
// check: its exact length is known but for time_us, whose widest form the room allows for.
bool append_plain_commit(const StreamEvent& e, std::string& out) {
  const EventCommit& c = *e.commit;
  if (!json_plain(e.did) || !json_plain(c.rev) || !json_plain(c.collection) ||
      !json_plain(c.rkey) || (c.cid && !json_plain(*c.cid))) {
    return false;
  }
  const std::size_t start = out.size();
  out.resize(start + estimated_size(e));
  plain_writer w(out.data() + start);
  w.literal("{\"did\":");
  w.str(e.did);
  w.literal(",\"time_us\":");
  w.integer(e.time_us);
  w.literal(",\"kind\":\"commit\",\"commit\":{\"rev\":");
  w.str(c.rev);
  w.literal(",\"operation\":\"");
  w.raw(label(c.operation));
  w.literal("\",\"collection\":");
  w.str(c.collection);
  w.literal(",\"rkey\":");
  w.str(c.rkey);
  if (c.cid) {
    w.literal(",\"cid\":");
    w.str(*c.cid);
  }
  if (c.record) {
    w.literal(",\"record\":");
    w.raw(c.record->text());
  }
  w.literal("}}");
  out.resize(static_cast<std::size_t>(w.end() - out.data()));
  return true;
}

}  // namespace

void append_event_json(const StreamEvent& e, std::string& out) {
  if (e.kind == EventKind::Commit && e.commit && !e.account && !e.identity &&
      append_plain_commit(e, out)) {
    return;
  }
  out.reserve(out.size() + estimated_size(e));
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
