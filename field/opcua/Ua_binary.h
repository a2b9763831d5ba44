// The OPC UA binary encoding the client needs: little-endian numbers,
// strings, node ids (with their text forms), variants and data values, the
// message and chunk headers of UA TCP, and the reader that puts received
// chunks together into messages.
//
// Every length and index from the server is checked: a reader that runs
// past its bytes marks itself failed and yields zeros from then on.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace opcua {

using Bytes = std::vector<uint8_t>;

// Built-in type ids of a variant.
enum Builtin : uint8_t {
  Bi_boolean = 1, Bi_sbyte = 2, Bi_byte = 3, Bi_int16 = 4, Bi_uint16 = 5, Bi_int32 = 6, Bi_uint32 = 7,
  Bi_int64 = 8, Bi_uint64 = 9, Bi_float = 10, Bi_double = 11, Bi_string = 12, Bi_datetime = 13, Bi_guid = 14,
  Bi_bytestring = 15, Bi_xml = 16, Bi_nodeid = 17, Bi_expanded_nodeid = 18, Bi_statuscode = 19,
  Bi_qualified_name = 20, Bi_localized_text = 21, Bi_extension_object = 22, Bi_datavalue = 23, Bi_variant = 24,
  Bi_diagnostic_info = 25,
};

struct Node_id {
  enum class Kind : uint8_t { Numeric, String, Guid, Opaque };
  uint16_t ns = 0;
  Kind kind = Kind::Numeric;
  uint32_t numeric = 0;
  std::string text;  // string id, or the 16 bytes of a guid, or the opaque bytes
  bool operator==(const Node_id&) const = default;
};

// "ns=2;i=17", "i=85", "ns=3;s=Line.U1", "ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a",
// "ns=1;b=<base64>"; false when the text is none of them.
bool Parse_node_id(const std::string& text, Node_id& out);
// The text form Parse_node_id reads back: "i=85", "ns=2;s=Line.U1", ...
std::string Node_id_text(const Node_id& n);

class Writer {
 public:
  void U8(uint8_t v) { b_.push_back(v); }
  void Boolean(bool v) { U8(v ? 1 : 0); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void I64(int64_t v);
  void F32(float v);
  void F64(double v);
  void String(const std::string& s) { Raw_string(s.data(), s.size()); }
  void Null_string() { I32(-1); }
  void Raw_string(const void* p, size_t n);
  void Node(const Node_id& n);
  void Numeric_node(uint32_t id) { Node(Node_id{0, Node_id::Kind::Numeric, id, {}}); }
  // An extension object without a body.
  void Null_extension() {
    Numeric_node(0);
    U8(0);
  }
  void Bytes_raw(const uint8_t* p, size_t n) { b_.insert(b_.end(), p, p + n); }
  void Put_u32_at(size_t at, uint32_t v);
  Bytes& Data() { return b_; }
  size_t Size() const { return b_.size(); }

 private:
  Bytes b_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Ok() const { return ok_; }
  size_t Left() const { return ok_ ? n_ - at_ : 0; }
  size_t At() const { return at_; }
  // The fixed-size reads are here to be inlined: a data change of
  // thousands of items is mostly these.
  uint8_t U8() { return Need(1) ? p_[at_++] : 0; }
  bool Boolean() { return U8() != 0; }
  uint16_t U16() {
    if (!Need(2)) return 0;
    const uint16_t v = static_cast<uint16_t>(p_[at_] | (p_[at_ + 1] << 8));
    at_ += 2;
    return v;
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p_[at_ + static_cast<size_t>(i)];
    at_ += 4;
    return v;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() {
    if (!Need(8)) return 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p_[at_ + static_cast<size_t>(i)];
    at_ += 8;
    return static_cast<int64_t>(v);
  }
  float F32() {
    const uint32_t u = U32();
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  double F64() {
    const uint64_t u = static_cast<uint64_t>(I64());
    double d;
    std::memcpy(&d, &u, 8);
    return d;
  }
  // A string or byte string; a null one reads as empty.
  std::string String();
  Node_id Node();
  // An expanded node id; local is false when it names its namespace by
  // uri or lies on another server, where this server's indexes do not reach.
  Node_id Expanded_node(bool& local);
  void Skip(size_t n);
  // An array length: -1 (null) reads as 0; a length the rest cannot hold
  // fails the reader.
  int32_t Array_length(size_t least_element_size = 1);
  // Skips one value of a built-in type.
  void Skip_builtin(uint8_t type, int depth = 0);
  void Skip_variant(int depth = 0);
  void Skip_datavalue(int depth = 0);
  void Skip_diagnostic(int depth = 0);
  void Skip_extension();
  void Skip_localized();
  void Fail() { ok_ = false; }

 private:
  bool Need(size_t k) {
    if (!ok_ || n_ - at_ < k) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
  bool ok_ = true;
};

// A variant's scalar value as a number and its built-in type (0 when it is
// not a scalar number or Boolean); the reader moves past it.
struct Number_value {
  uint8_t type = 0;
  double number = 0;
};
Number_value Read_number_variant(Reader& r);

struct Data_value {
  Number_value value;
  bool has_status = false;
  uint32_t status = 0;
  int64_t source_time = 0;  // 0 none
  int64_t server_time = 0;
};
Data_value Read_datavalue(Reader& r);

// Status code severity.
inline bool Status_good(uint32_t s) { return (s >> 30) == 0; }
inline bool Status_uncertain(uint32_t s) { return (s >> 30) == 1; }

// A message header: three letters, the chunk letter and the size.
constexpr size_t Header_size = 8;
struct Message_header {
  char type[4] = {};  // "HEL", "ACK", "ERR", "OPN", "MSG", "CLO"
  char chunk = 0;     // 'F', 'C', 'A'
  uint32_t size = 0;
};
void Put_header(Bytes& b, const char* type, char chunk);  // size patched by Finish_header
void Finish_header(Bytes& b);

// Chunks in, whole messages out. Feed the bytes as they come; Next gives a
// message once its final chunk is in: its type, and for OPN, MSG and CLO
// the secure channel id, the security header (for OPN the asymmetric one,
// otherwise the token id), the sequence number, the request id and the
// body of all its chunks. Limits: chunk size (the receive buffer), message
// size and chunk count (0 = none).
class Chunk_reader {
 public:
  struct Message {
    std::string type;
    uint32_t channel = 0;
    uint32_t token = 0;
    std::string policy;  // OPN
    uint32_t sequence = 0;
    uint32_t request_id = 0;
    Bytes body;  // for HEL, ACK, ERR the whole body after the header
    bool aborted = false;  // an 'A' chunk: body holds its error code and reason
  };
  enum class Result { None, Message, Error };
  Chunk_reader(uint32_t max_chunk, uint32_t max_message, uint32_t max_chunks)
      : max_chunk_(max_chunk), max_message_(max_message), max_chunks_(max_chunks) {}
  void Feed(const uint8_t* p, size_t n) {
    // The chunks read are dropped here, once per feed, not one by one.
    if (head_ != 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    in_.insert(in_.end(), p, p + n);
  }
  // Error: the stream cannot be read on (the text says why).
  Result Next(Message& out, std::string& error);
  void Clear() {
    in_.clear();
    head_ = 0;
    partial_ = Message{};
    chunks_ = 0;
  }

 private:
  uint32_t max_chunk_, max_message_, max_chunks_;
  Bytes in_;
  size_t head_ = 0;  // in_ before it is read
  Message partial_;
  uint32_t chunks_ = 0;
};

// Time of the binary encoding: 100 ns since 1601-01-01 UTC.
int64_t Ua_time_from_unix_ms(int64_t ms);
int64_t Unix_ms_from_ua_time(int64_t t);

}  // namespace opcua
