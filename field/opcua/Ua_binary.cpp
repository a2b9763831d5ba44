// The OPC UA binary encoding and the UA TCP chunk reader.
#include "field/opcua/Ua_binary.h"

#include <cstring>

namespace opcua {

namespace {
// Variants, data values and diagnostics can hold one another, so how deep the Skip_ methods
// recurse is set by the received bytes. Depth 8 is still read; depth 9 fails the reader instead of
// using up the stack.
constexpr int Nesting_limit = 8;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t Epoch_gap_s = 11644473600LL;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Parse_guid(const std::string& s, std::string& out) {
  // 8-4-4-4-12 hex digits; the first three groups are little-endian numbers.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string hex;
  for (char c : s)
    if (c != '-') hex += c;
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) {
    const int h = Hex(hex[2 * i]), l = Hex(hex[2 * i + 1]);
    if (h < 0 || l < 0) return false;
    b[i] = static_cast<uint8_t>(h * 16 + l);
  }
  // order[i] is the text position of the byte stored at i: "09087e75-8e5e-..." is stored as 75 7e
  // 08 09 5e 8e, the order the encoding sends, so Writer::Node can copy the bytes out unchanged.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  out.clear();
  for (uint8_t i : order) out += static_cast<char>(b[i]);
  return true;
}

// Each letter adds 6 bits to acc, and a byte is taken off as soon as 8 are there. For "QQ==", 16
// and 16 make 1040 in 12 bits; 1040 >> 4 is 65, 'A', and the 4 bits left at the '=' are dropped.
bool Parse_base64(const std::string& s, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already given out stay in acc above the new ones; the mask cuts them off, and later
      // shifts push them out of the top.
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

bool Parse_uint(const std::string& s, uint64_t limit, uint64_t& v) {
  // Ten digits are enough for 4294967295, and even 9999999999 is far below what 64 bits hold, so v
  // cannot wrap before it is compared with the limit.
  if (s.empty() || s.size() > 10) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v <= limit;
}
}  // namespace

bool Parse_node_id(const std::string& text, Node_id& out) {
  // A reused node id loses its old namespace, kind and text here. After a false return it may be
  // partly filled and must not be used.
  out = Node_id{};
  std::string rest = text;
  if (rest.rfind("ns=", 0) == 0) {
    // Only the first semicolon separates the namespace, so a string id may contain more of them:
    // "ns=3;s=a;b" gives the text "a;b".
    const size_t semi = rest.find(';');
    if (semi == std::string::npos) return false;
    uint64_t ns;
    if (!Parse_uint(rest.substr(3, semi - 3), 0xFFFF, ns)) return false;
    out.ns = static_cast<uint16_t>(ns);
    rest = rest.substr(semi + 1);
  }
  if (rest.size() < 2 || rest[1] != '=') return false;
  const std::string id = rest.substr(2);
  switch (rest[0]) {
    case 'i': {
      uint64_t v;
      if (!Parse_uint(id, 0xFFFFFFFFu, v)) return false;
      out.kind = Node_id::Kind::Numeric;
      out.numeric = static_cast<uint32_t>(v);
      return true;
    }
    case 's':
      out.kind = Node_id::Kind::String;
      out.text = id;
      return true;
    case 'g':
      out.kind = Node_id::Kind::Guid;
      return Parse_guid(id, out.text);
    case 'b':
      out.kind = Node_id::Kind::Opaque;
      return Parse_base64(id, out.text);
    default:
      return false;
  }
}

std::string Node_id_text(const Node_id& n) {
  std::string s = n.ns != 0 ? "ns=" + std::to_string(n.ns) + ";" : "";
  switch (n.kind) {
    case Node_id::Kind::Numeric:
      return s + "i=" + std::to_string(n.numeric);
    case Node_id::Kind::String:
      return s + "s=" + n.text;
    case Node_id::Kind::Guid: {
      // A guid whose read failed has an empty text. It is shown as a bare "g=", which
      // Parse_node_id refuses, and the indexing below stays within 16 bytes.
      if (n.text.size() != 16) return s + "g=";
      static const char digits[] = "0123456789abcdef";
      // The same table as in Parse_guid works in this direction too, because swapping the bytes of
      // the three leading groups twice restores them.
      const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      std::string g;
      for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) g += '-';
        const auto b = static_cast<uint8_t>(n.text[order[i]]);
        g += digits[b >> 4];
        g += digits[b & 0x0F];
      }
      return s + "g=" + g;
    }
    case Node_id::Kind::Opaque: {
      static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string b = s + "b=";
      uint32_t acc = 0;
      int bits = 0;
      for (char c : n.text) {
        acc = (acc << 8) | static_cast<uint8_t>(c);
        bits += 8;
        while (bits >= 6) {
          bits -= 6;
          b += alphabet[(acc >> bits) & 0x3F];
        }
      }
      // One or two bytes over leave 2 or 4 bits, which are filled up with zeros to a last letter.
      // The byte 0x41 gives "QQ", then "==" to reach a multiple of four; the padding count leaves
      // out the namespace prefix and the "b=".
      if (bits > 0) b += alphabet[(acc << (6 - bits)) & 0x3F];
      while ((b.size() - s.size() - 2) % 4 != 0) b += '=';
      return b;
    }
  }
  return s;
}

// ------------------------------------------------------------ writer

void Writer::U16(uint16_t v) {
  U8(static_cast<uint8_t>(v));
  U8(static_cast<uint8_t>(v >> 8));
}
void Writer::U32(uint32_t v) {
  // Shifting puts the lowest byte first whatever the byte order of the machine.
  for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
}
void Writer::I64(int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) U8(static_cast<uint8_t>(u >> (8 * i)));
}
void Writer::F32(float v) {
  uint32_t u;
  // The bit pattern is copied, not the number converted, so the value goes out exactly as it is
  // held.
  std::memcpy(&u, &v, 4);
  U32(u);
}
void Writer::F64(double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  I64(static_cast<int64_t>(u));
}
void Writer::Raw_string(const void* p, size_t n) {
  // An empty string goes out with length 0, which differs on the wire from the -1 of Null_string,
  // although Reader::String returns empty for both.
  I32(static_cast<int32_t>(n));
  Bytes_raw(static_cast<const uint8_t*>(p), n);
}
void Writer::Put_u32_at(size_t at, uint32_t v) {
  // Overwrites four bytes already written and appends nothing, so at + 4 must not exceed Size().
  // It suits a length known only after what follows it has been written.
  for (int i = 0; i < 4; ++i) b_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

void Writer::Node(const Node_id& n) {
  switch (n.kind) {
    case Node_id::Kind::Numeric:
      // The shortest form that holds the id is chosen: i=85 becomes 00 55, ns=2;i=17 becomes 01 02
      // 11 00, and a larger namespace or number takes the full seven-byte form.
      if (n.ns == 0 && n.numeric <= 0xFF) {
        U8(0x00);
        U8(static_cast<uint8_t>(n.numeric));
      } else if (n.ns <= 0xFF && n.numeric <= 0xFFFF) {
        U8(0x01);
        U8(static_cast<uint8_t>(n.ns));
        U16(static_cast<uint16_t>(n.numeric));
      } else {
        U8(0x02);
        U16(n.ns);
        U32(n.numeric);
      }
      return;
    case Node_id::Kind::String:
      U8(0x03);
      U16(n.ns);
      String(n.text);
      return;
    case Node_id::Kind::Guid:
      U8(0x04);
      U16(n.ns);
      // A guid has a fixed size and so carries no length; n.text must hold exactly the 16 bytes
      // Parse_guid or Reader::Expanded_node puts there.
      Bytes_raw(reinterpret_cast<const uint8_t*>(n.text.data()), 16);
      return;
    case Node_id::Kind::Opaque:
      U8(0x05);
      U16(n.ns);
      String(n.text);
      return;
  }
}

// ------------------------------------------------------------ reader

std::string Reader::String() {
  const int32_t n = I32();
  if (n <= 0) return {};
  // The length is checked against the bytes left before anything is allocated. A string cut short
  // also comes back empty, so only Ok() tells it from a real empty one.
  if (!Need(static_cast<size_t>(n))) return {};
  std::string s(reinterpret_cast<const char*>(p_ + at_), static_cast<size_t>(n));
  at_ += static_cast<size_t>(n);
  return s;
}
void Reader::Skip(size_t n) {
  if (Need(n)) at_ += n;
}
int32_t Reader::Array_length(size_t least) {
  const int32_t n = I32();
  if (n < 0) return 0;
  if (least == 0) least = 1;
  // least is the smallest size one element can have, so a count of 1000000 with 100 bytes left
  // fails here, before a caller loops or allocates by it. The product is taken in 64 bits so that
  // it cannot wrap.
  if (static_cast<uint64_t>(n) * least > Left()) {
    ok_ = false;
    return 0;
  }
  return n;
}

Node_id Reader::Node() {
  bool local;
  // Plain and expanded ids share one reader, so a namespace uri or server index is also read past
  // here; the caller just does not learn of it.
  return Expanded_node(local);
}

Node_id Reader::Expanded_node(bool& local) {
  Node_id n;
  const uint8_t e = U8();
  // The low six bits choose the form of the id; the two high ones announce the uri and server
  // index that follow it.
  switch (e & 0x3F) {
    case 0x00:
      n.numeric = U8();
      break;
    case 0x01:
      n.ns = U8();
      n.numeric = U16();
      break;
    case 0x02:
      n.ns = U16();
      n.numeric = U32();
      break;
    case 0x03:
      n.ns = U16();
      n.kind = Node_id::Kind::String;
      n.text = String();
      break;
    case 0x04:
      n.ns = U16();
      n.kind = Node_id::Kind::Guid;
      if (Need(16)) {
        n.text.assign(reinterpret_cast<const char*>(p_ + at_), 16);
        at_ += 16;
      }
      break;
    case 0x05:
      n.ns = U16();
      n.kind = Node_id::Kind::Opaque;
      n.text = String();
      break;
    default:
      ok_ = false;
  }
  // The expanded form's namespace uri and server index.
  local = true;
  // The uri comes before the server index, and both must be consumed even though their contents
  // are not kept, or the next field would be read from the wrong place.
  if (e & 0x80) {
    String();
    local = false;
  }
  // The index is read only when its flag is set, and index 0 means this same server, so the id
  // stays local.
  if ((e & 0x40) && U32() != 0) local = false;
  return n;
}

void Reader::Skip_extension() {
  Node();
  const uint8_t enc = U8();
  if (enc == 0) return;
  // Byte string and XML bodies both start with their length, so the body can be passed over
  // without knowing its type.
  if (enc == 1 || enc == 2) {
    String();
    return;
  }
  ok_ = false;
}

void Reader::Skip_localized() {
  const uint8_t m = U8();
  if (m & 0x01) String();
  if (m & 0x02) String();
}

void Reader::Skip_diagnostic(int depth) {
  if (depth > Nesting_limit) {
    ok_ = false;
    return;
  }
  const uint8_t m = U8();
  if (m & 0x01) U32();
  if (m & 0x02) U32();
  if (m & 0x04) U32();
  if (m & 0x08) U32();
  if (m & 0x10) String();
  if (m & 0x20) U32();
  // The inner diagnostic comes last, after its parent's other fields, and counts one level deeper.
  if (m & 0x40) Skip_diagnostic(depth + 1);
}

void Reader::Skip_builtin(uint8_t t, int depth) {
  switch (t) {
    case Bi_boolean: case Bi_sbyte: case Bi_byte: Skip(1); return;
    case Bi_int16: case Bi_uint16: Skip(2); return;
    case Bi_int32: case Bi_uint32: case Bi_float: case Bi_statuscode: Skip(4); return;
    case Bi_int64: case Bi_uint64: case Bi_double: case Bi_datetime: Skip(8); return;
    case Bi_guid: Skip(16); return;
    case Bi_string: case Bi_bytestring: case Bi_xml: String(); return;
    case Bi_nodeid: case Bi_expanded_nodeid: Node(); return;
    case Bi_qualified_name: U16(); String(); return;
    case Bi_localized_text: Skip_localized(); return;
    case Bi_extension_object: Skip_extension(); return;
    // The nested kinds go one level deeper here, which is what makes their limit checks take
    // effect.
    case Bi_datavalue: Skip_datavalue(depth + 1); return;
    case Bi_variant: Skip_variant(depth + 1); return;
    case Bi_diagnostic_info: Skip_diagnostic(depth + 1); return;
    // The size of an unknown type cannot be known, so nothing after it could be found; the whole
    // reader fails.
    default: ok_ = false;
  }
}

void Reader::Skip_variant(int depth) {
  if (depth > Nesting_limit) {
    ok_ = false;
    return;
  }
  const uint8_t m = U8();
  if (m == 0) return;
  const uint8_t t = m & 0x3F;
  if (m & 0x80) {
    const int32_t n = Array_length();
    // The type stands once in the mask byte, not before each element. Testing ok_ ends the loop at
    // the first element that cannot be read.
    for (int32_t i = 0; i < n && ok_; ++i) Skip_builtin(t, depth);
    // The dimensions follow the elements, as an array of four-byte numbers with its own length.
    if (m & 0x40) {
      const int32_t d = Array_length(4);
      Skip(static_cast<size_t>(d) * 4);
    }
  } else {
    Skip_builtin(t, depth);
  }
}

void Reader::Skip_datavalue(int depth) {
  if (depth > Nesting_limit) {
    ok_ = false;
    return;
  }
  const uint8_t m = U8();
  if (m & 0x01) Skip_variant(depth + 1);
  if (m & 0x02) U32();
  if (m & 0x04) I64();
  // The picoseconds of the source time come right after it and before the server time, so bit 0x10
  // has to be tested ahead of 0x08.
  if (m & 0x10) U16();
  if (m & 0x08) I64();
  if (m & 0x20) U16();
}

// Only the five types listed in the switch give a number; any other value is passed over and
// leaves type 0, so the reader still stands at the next field. If the bytes run out within a
// number, type is set but the number is 0, so callers must check Ok() before using it.
Number_value Read_number_variant(Reader& r) {
  Number_value v;
  const uint8_t m = r.U8();
  const uint8_t t = m & 0x3F;
  if ((m & 0xC0) != 0 || m == 0) {
    // Arrays and empty variants carry no number: read past them.
    if (m != 0) {
      if (m & 0x80) {
        const int32_t n = r.Array_length();
        for (int32_t i = 0; i < n && r.Ok(); ++i) r.Skip_builtin(t);
        if (m & 0x40) {
          const int32_t d = r.Array_length(4);
          r.Skip(static_cast<size_t>(d) * 4);
        }
      } else {
        r.Skip_builtin(t);
      }
    }
    return v;
  }
  switch (t) {
    case Bi_boolean: v.number = r.U8() != 0 ? 1 : 0; break;
    // The cast restores the sign: FE FF reads as 0xFFFE and becomes -2.
    case Bi_int16: v.number = static_cast<int16_t>(r.U16()); break;
    case Bi_int32: v.number = r.I32(); break;
    case Bi_float: v.number = r.F32(); break;
    case Bi_double: v.number = r.F64(); break;
    default:
      r.Skip_builtin(t);
      return v;
  }
  v.type = t;
  return v;
}

Data_value Read_datavalue(Reader& r) {
  Data_value d;
  const uint8_t m = r.U8();
  if (m & 0x01) d.value = Read_number_variant(r);
  // Without the flag, status stays 0, which Status_good accepts; has_status tells a status that
  // was left out from a 0 that was sent.
  if (m & 0x02) {
    d.has_status = true;
    d.status = r.U32();
  }
  if (m & 0x04) d.source_time = r.I64();
  if (m & 0x10) r.U16();
  if (m & 0x08) d.server_time = r.I64();
  if (m & 0x20) r.U16();
  return d;
}

// ------------------------------------------------------------ messages

void Put_header(Bytes& b, const char* type, char chunk) {
  // Whatever b held is replaced. The size field stays zero until Finish_header, so the body has to
  // be appended between the two calls.
  b.assign(Header_size, 0);
  std::memcpy(b.data(), type, 3);
  b[3] = static_cast<uint8_t>(chunk);
}

void Finish_header(Bytes& b) {
  // The size counts the header too: a body of 20 bytes gives 28, written as 1C 00 00 00 at offset
  // 4.
  const uint32_t n = static_cast<uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
}

// Takes chunks from head_ on until one completes a message or the bytes run out. An incomplete
// chunk is left where it is and its header is read again on the next call. An error does not move
// past the bad chunk, so the stream stays stuck until Clear.
Chunk_reader::Result Chunk_reader::Next(Message& out, std::string& error) {
  for (;;) {
    const uint8_t* const in = in_.data() + head_;
    const size_t have = in_.size() - head_;
    if (have < Header_size) return Result::None;
    Reader h(in, have);
    char type[4] = {static_cast<char>(h.U8()), static_cast<char>(h.U8()), static_cast<char>(h.U8()), 0};
    const char chunk = static_cast<char>(h.U8());
    const uint32_t size = h.U32();
    const std::string t = type;
    const bool secure = t == "OPN" || t == "MSG" || t == "CLO";
    if (!(secure || t == "HEL" || t == "ACK" || t == "ERR")) {
      error = "unknown message type";
      return Result::Error;
    }
    if (chunk != 'F' && !(secure && (chunk == 'C' || chunk == 'A'))) {
      error = "bad chunk type";
      return Result::Error;
    }
    // Checked before waiting for the rest, so an absurd size is refused at once instead of letting
    // the input grow. The lower bound also keeps the subtraction of Header_size below from
    // wrapping.
    if (size < Header_size + (secure ? 4u : 0u) || (max_chunk_ != 0 && size > max_chunk_)) {
      error = "chunk size " + std::to_string(size) + " out of bounds";
      return Result::Error;
    }
    if (have < size) return Result::None;
    Reader r(in + Header_size, size - Header_size);
    Message m;
    m.type = t;
    bool done = true;
    if (!secure) {
      m.body.assign(in + Header_size, in + size);
    } else {
      m.channel = r.U32();
      if (t == "OPN") {
        m.policy = r.String();
        r.String();  // sender certificate
        r.String();  // receiver thumbprint
      } else {
        m.token = r.U32();
      }
      m.sequence = r.U32();
      m.request_id = r.U32();
      // One check covers all the reads above, since a failed reader yields zeros and stays failed.
      if (!r.Ok()) {
        error = "short secure header";
        return Result::Error;
      }
      const uint8_t* body = in + Header_size + r.At();
      // For a MSG chunk the four header numbers take 16 bytes, so a chunk of 100 bytes carries 100
      // - 8 - 16 = 76 bytes of body.
      const size_t body_n = size - Header_size - r.At();
      if (chunk == 'A') {
        // An abort ends the message being gathered: its earlier chunks are thrown away and the
        // caller gets only this chunk's body, with aborted set.
        partial_ = Message{};
        chunks_ = 0;
        m.aborted = true;
        m.body.assign(body, body + body_n);
      } else {
        // Only one message is gathered at a time, so each further chunk must carry the type and
        // request id of the first.
        if (chunks_ > 0 && (partial_.request_id != m.request_id || partial_.type != t)) {
          error = "chunks of two messages interleaved";
          return Result::Error;
        }
        // The first chunk supplies the channel, token or policy and request id; its body is still
        // empty here and is added below like that of the later chunks.
        if (chunks_ == 0) partial_ = m;
        ++chunks_;
        // Both limits are tested before the body is copied, so partial_ never grows past them.
        if ((max_chunks_ != 0 && chunks_ > max_chunks_) ||
            (max_message_ != 0 && partial_.body.size() + body_n > max_message_)) {
          error = "message too large";
          return Result::Error;
        }
        partial_.body.insert(partial_.body.end(), body, body + body_n);
        // The finished message carries the sequence number of its last chunk, not its first.
        partial_.sequence = m.sequence;
        if (chunk == 'C') {
          done = false;
        } else {
          m = std::move(partial_);
          partial_ = Message{};
          chunks_ = 0;
        }
      }
    }
    // The chunk counts as read only here, after every check has passed. The message holds copies,
    // so clearing in_ does not touch it.
    head_ += size;
    if (head_ == in_.size()) {
      in_.clear();
      head_ = 0;
    }
    if (!done) continue;
    out = std::move(m);
    return Result::Message;
  }
}

// Milliseconds are moved to the 1601 epoch, then scaled to 100 ns steps: 0 becomes
// 116444736000000000.
int64_t Ua_time_from_unix_ms(int64_t ms) { return (ms + Epoch_gap_s * 1000) * 10000; }
// Parts below a millisecond are cut off. A time of 0, which Data_value uses for none, would come
// out as a date in 1601, so test for it before converting.
int64_t Unix_ms_from_ua_time(int64_t t) { return t / 10000 - Epoch_gap_s * 1000; }

}  // namespace opcua
