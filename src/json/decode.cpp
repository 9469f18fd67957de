/*
 * Decodes a JSON body that arrives in pieces into fields the caller has bound, setting them in one
 * step at the end. Feed passes bytes to the Reader, which calls back into Impl as its Sink: a
 * top-level name selects a binding as `target`, and the value after it is staged there. Events
 * inside a payload object go to the PayloadBuilder until that object closes. Finish then checks
 * the whole outcome and moves the staged values out. Binding has to be over before the first Feed,
 * because `target` points into the vector of bindings.
 */
#include "json/decode.h"

#include <array>
#include <vector>

#include "json/payload.h"
#include "json/reader.h"

namespace leaseq::json {
namespace {

// A member name as a record key would read it: ASCII letters in lower case, U+017F as "s"
// and U+212A (the Kelvin sign) as "k"; every other byte unchanged.
std::string FoldName(std::string_view name) {
  // Folding never lengthens a name, so one reservation is enough. Near the end substr returns
  // fewer bytes, so an incomplete sequence matches neither pattern and is copied as it is.
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      // Skips the second byte of the pair; the loop's own increment passes the first.
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Longer names cannot fold to any record key; only this much of a name is kept.
constexpr size_t kMaxNameBytes = 256;

}  // namespace

// Wrong input is handled in two ways. A member of the wrong type only sets `failed`, so reading
// goes on and later malformed text is still noticed; a body that is itself an array, string,
// number or boolean goes to reader.Fail() at once. `depth` counts open containers, so 1 means
// directly inside the body object.
struct RecordDecoder::Impl : Sink {
  enum class Kind { kInt64, kOptionalInt64, kOptionalBool, kString, kOptionalString, kPayload };

  // One bound field with the value staged for it. `kind` tells what type `out` really points to,
  // and Finish() casts by it, so the two must agree.
  struct Binding {
    std::string key;  // folded
    Kind kind;
    void* out;
    // Used by the two string kinds only; the others pass 0.
    size_t keep = 0;
    // What the members seen so far leave, applied by Finish().
    bool set = false;
    // Empty while `set` is true means that an optional field was given null.
    std::optional<int64_t> number;
    std::optional<bool> flag;
    std::string text;
    bool absent = false;  // an optional string set to null
    BsonPtr doc;
    bool too_large = false;
  };

  Impl() : reader(this, kMaxDepth), payload(kMaxPayloadBytes) {}

  void Bind(std::string_view key, Kind kind, void* out, size_t keep) {
    Binding b;
    // Folded once here, so that EndString() compares folded names with folded keys.
    b.key = FoldName(key);
    b.kind = kind;
    b.out = out;
    b.keep = keep;
    bindings.push_back(std::move(b));
  }

  // A name kept only in part, cut before its last (maybe incomplete) character.
  std::string CutName() const {
    // Steps back over UTF-8 continuation bytes (10xxxxxx), then drops the byte before them. A
    // complete last character goes too: 256 times "a" becomes 255 of them and "...".
    size_t end = name.size();
    while (end > 0 && (static_cast<unsigned char>(name[end - 1]) & 0xC0) == 0x80) --end;
    if (end > 0) --end;
    return name.substr(0, end) + "...";
  }

  // A member value starts at depth 1; containers have already been counted.
  bool AtMemberValue(int value_depth) const { return depth == value_depth && !in_payload; }

  void TypeError() { failed = true; }

  void BeginObject() override {
    if (in_payload) {
      payload.BeginObject();
      ++depth;
      return;
    }
    ++depth;
    if (depth == 1) return;  // the body itself
    // Depth 2 is the value of a top-level member. Objects deeper down, or under a member without a
    // binding, only move the depth.
    if (depth == 2 && target != nullptr) {
      if (target->kind == Kind::kPayload) {
        in_payload = true;
        // Start() stands in for the payload's own opening brace, which is not forwarded, whereas
        // its closing brace is forwarded by EndObject().
        payload.Start();
        return;
      }
      TypeError();
    }
  }

  void EndObject() override {
    --depth;
    if (!in_payload) return;
    payload.EndObject();
    // Closing a nested object leaves the document incomplete; only the payload's own brace goes on
    // from here.
    if (!payload.Complete()) return;
    // Cleared even when the payload turns out invalid, so the members after it are read as the
    // body's own again.
    in_payload = false;
    if (payload.Invalid()) {
      failed = true;
      return;
    }
    target->set = true;
    // Only noted here: a later payload member may replace this one, and a malformed body takes
    // precedence in Finish().
    target->too_large = payload.TooLarge();
    target->doc = payload.Take();
  }

  void BeginArray() override {
    ++depth;
    if (in_payload) {
      payload.BeginArray();
      return;
    }
    if (depth == 1) {
      reader.Fail();  // a body that is not an object
      return;
    }
    if (depth == 2 && target != nullptr) TypeError();
  }

  void EndArray() override {
    --depth;
    if (in_payload) payload.EndArray();
  }

  void BeginString(bool key) override {
    if (in_payload) {
      payload.BeginString(key);
      return;
    }
    string_kind = StringKind::kIgnored;
    if (key) {
      if (depth == 1) {
        string_kind = StringKind::kName;
        name.clear();
        name_too_long = false;
      }
      return;
    }
    if (depth == 0) {
      reader.Fail();
      return;
    }
    // Strings inside skipped containers, or under a name without a binding, stay ignored.
    if (depth != 1 || target == nullptr) return;
    if (target->kind != Kind::kString && target->kind != Kind::kOptionalString) {
      TypeError();
      return;
    }
    string_kind = StringKind::kValue;
    text.clear();
    text_keep = target->keep;
  }

  void StringPart(std::string_view utf8) override {
    switch (string_kind) {
      case StringKind::kIgnored:
        // Payload strings arrive under kIgnored: BeginString() does not touch `string_kind` for
        // them, and the end of the payload's member name has already reset it.
        if (in_payload) payload.StringPart(utf8);
        break;
      case StringKind::kName:
        // A name of exactly 256 bytes still fits. With 250 held and 10 arriving, 6 are kept and
        // the name counts as too long.
        if (name.size() + utf8.size() > kMaxNameBytes) {
          name_too_long = true;
          // The first kMaxNameBytes, wherever the body was cut, for the strict report.
          name.append(utf8.substr(0, kMaxNameBytes - name.size()));
        } else {
          name.append(utf8);
        }
        break;
      case StringKind::kValue:
        // With a keep of 5, "abc" held and "defg" arriving, only "de" is added. The cut counts
        // bytes and may split a character.
        if (text.size() < text_keep) text.append(utf8.substr(0, text_keep - text.size()));
        break;
    }
  }

  void EndString() override {
    if (in_payload) {
      payload.EndString();
      return;
    }
    if (string_kind == StringKind::kName) {
      // Reset for each name; otherwise the value of an unknown member would land in the previous
      // member's field.
      target = nullptr;
      if (!name_too_long) {
        std::string folded = FoldName(name);
        // Runs to the end without a break, so of two bindings with the same folded key the later
        // one gets the value.
        for (Binding& b : bindings) {
          if (b.key == folded) target = &b;
        }
      }
      // Reports only the first failure: once a type error or another unknown name has been seen,
      // `*unknown` is left alone.
      if (target == nullptr && strict && !failed) {
        failed = true;
        if (unknown != nullptr) *unknown = name_too_long ? CutName() : name;
      }
    } else if (string_kind == StringKind::kValue) {
      target->set = true;
      target->absent = false;
      target->text = std::move(text);
      text = std::string();
    }
    string_kind = StringKind::kIgnored;
  }

  void OnNumber(const Number& n) override {
    if (in_payload) {
      payload.OnNumber(n);
      return;
    }
    if (depth == 0) {
      reader.Fail();
      return;
    }
    if (depth != 1 || target == nullptr) return;
    int64_t v = 0;
    // The kind is tested first, so a number given to a string, boolean or payload field is a type
    // error whatever its value.
    if ((target->kind != Kind::kInt64 && target->kind != Kind::kOptionalInt64) || !n.ToInt64(&v)) {
      TypeError();
      return;
    }
    target->set = true;
    target->number = v;
  }

  void OnBool(bool v) override {
    if (in_payload) {
      payload.OnBool(v);
      return;
    }
    if (depth == 0) {
      reader.Fail();
      return;
    }
    if (depth != 1 || target == nullptr) return;
    if (target->kind != Kind::kOptionalBool) {
      TypeError();
      return;
    }
    target->set = true;
    target->flag = v;
  }

  void OnNull() override {
    if (in_payload) {
      payload.OnNull();
      return;
    }
    if (depth != 1 || target == nullptr) return;  // a null body sets nothing
    // For optional fields a null undoes an earlier value of the same key: 5 and then null ends
    // absent. A plain integer or string keeps what was staged, here 5.
    switch (target->kind) {
      case Kind::kOptionalInt64:
        target->set = true;
        target->number.reset();
        break;
      case Kind::kOptionalBool:
        target->set = true;
        target->flag.reset();
        break;
      case Kind::kOptionalString:
        target->set = true;
        target->absent = true;
        break;
      case Kind::kPayload:
        target->set = true;
        // An oversized payload followed by a null for the same key no longer counts as too large.
        target->too_large = false;
        target->doc.reset();
        break;
      default:  // leaves the field as it was
        break;
    }
  }

  DecodeStatus Finish() {
    // Has to come before Failed() is asked: only now can the reader tell that a body stopped
    // midway.
    reader.EndOfInput();
    // A body that is not even well-formed fails for that, whatever members it has.
    if (reader.Failed() && unknown != nullptr) unknown->clear();
    if (reader.Failed() || failed) return DecodeStatus::kInvalid;
    // A separate pass before the first assignment, so that a payload that is too large leaves all
    // fields untouched.
    for (const Binding& b : bindings) {
      if (b.set && b.too_large) return DecodeStatus::kPayloadTooLarge;
    }
    // This pass only copies small values and moves strings and documents. It must not allocate, or
    // a throw halfway would leave some of the fields set.
    for (Binding& b : bindings) {
      if (!b.set) continue;
      switch (b.kind) {
        case Kind::kInt64:
          *static_cast<int64_t*>(b.out) = *b.number;
          break;
        case Kind::kOptionalInt64:
          *static_cast<std::optional<int64_t>*>(b.out) = b.number;
          break;
        case Kind::kOptionalBool:
          *static_cast<std::optional<bool>*>(b.out) = b.flag;
          break;
        case Kind::kString:
          *static_cast<std::string*>(b.out) = std::move(b.text);
          break;
        case Kind::kOptionalString:
          if (b.absent) {
            static_cast<std::optional<std::string>*>(b.out)->reset();
          } else {
            *static_cast<std::optional<std::string>*>(b.out) = std::move(b.text);
          }
          break;
        case Kind::kPayload:
          static_cast<Payload*>(b.out)->doc = std::move(b.doc);
          break;
      }
    }
    return DecodeStatus::kOk;
  }

  enum class StringKind { kIgnored, kName, kValue };

  Reader reader;
  PayloadBuilder payload;
  std::vector<Binding> bindings;
  // Goes on counting inside a payload, whose own object stands at 2.
  int depth = 0;
  bool failed = false;  // a type error: reported once the value has been read
  bool strict = false;  // an unknown member fails the body
  std::string* unknown = nullptr;
  bool in_payload = false;
  Binding* target = nullptr;  // the binding of the current top-level member, if any
  StringKind string_kind = StringKind::kIgnored;
  std::string name;
  bool name_too_long = false;
  std::string text;
  size_t text_keep = 0;
};

RecordDecoder::RecordDecoder() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
RecordDecoder::~RecordDecoder() = default;

void RecordDecoder::BindInt64(std::string_view key, int64_t* out) {
  impl_->Bind(key, Impl::Kind::kInt64, out, 0);
}

void RecordDecoder::BindOptionalInt64(std::string_view key, std::optional<int64_t>* out) {
  impl_->Bind(key, Impl::Kind::kOptionalInt64, out, 0);
}

void RecordDecoder::BindOptionalBool(std::string_view key, std::optional<bool>* out) {
  impl_->Bind(key, Impl::Kind::kOptionalBool, out, 0);
}

void RecordDecoder::BindString(std::string_view key, std::string* out, size_t keep) {
  impl_->Bind(key, Impl::Kind::kString, out, keep);
}

void RecordDecoder::BindOptionalString(std::string_view key, std::optional<std::string>* out,
                                       size_t keep) {
  impl_->Bind(key, Impl::Kind::kOptionalString, out, keep);
}

void RecordDecoder::RejectUnknownMembers(std::string* name) {
  impl_->strict = true;
  impl_->unknown = name;
}

void RecordDecoder::BindPayload(std::string_view key, Payload* out,
                                MemoryBudget::Reservation* reservation) {
  impl_->Bind(key, Impl::Kind::kPayload, out, 0);
  // There is one builder for the whole decoder, so with several payload bindings the reservation
  // passed last is the one in use.
  impl_->payload.SetReservation(reservation);
}

bool RecordDecoder::Feed(std::string_view piece) {
  try {
    impl_->reader.Feed(piece);
  } catch (...) {  // allocation failure
    // Turns the exception into a failed body: the caller is told to stop feeding and Finish()
    // returns kInvalid.
    impl_->reader.Fail();
  }
  return impl_->reader.Done() || impl_->reader.Failed();
}

DecodeStatus RecordDecoder::Finish() {
  try {
    return impl_->Finish();
  } catch (...) {  // allocation failure: nothing was set
    return DecodeStatus::kInvalid;
  }
}

DecodeStatus DecodeFrom(RecordDecoder& decoder, const ReadFn& read) {
  // On the stack and not cleared: clearing or allocating 16 KiB cost more than decoding a
  // typical body.
  std::array<char, 16 * 1024> buf;
  for (;;) {
    ReadResult r = read(buf.data(), buf.size());
    // Tested before the count, since a failed read may also report zero bytes and must not pass
    // for the end of the body. Finish() is not called, so no field is set.
    if (r.error) return DecodeStatus::kInvalid;
    if (r.n == 0) break;
    // Leaves whatever follows the first value unread in the source.
    if (decoder.Feed({buf.data(), r.n})) break;
  }
  return decoder.Finish();
}

}  // namespace leaseq::json
