// The Modbus answer reader on arbitrary bytes from the device, for the three
// transports: on a serial line the thread reads them from a fake port as the
// answer to its block request and decodes what passes its checks; over TCP
// the stream reader (RTU frames or Modbus TCP) collects them, and the checks
// and decoders take what it hands over. Nothing it is given may make it read
// or write outside its buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "field/Modbus_acq.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "tests/Modbus_peer.h"

namespace {
constexpr int16_t Variants[] = {3, 4, 5, 10, 11, 12, 14, 101, 103};

struct Setup {
  Fake_serial_ports ports;
  std::shared_ptr<Fake_serial_device> device = ports.Add("fuzz-com4");
  Setup() {
    Set_default_settings();
    Set_serial_port_factory(&ports);
    Set_serial_port_map({{4, "fuzz-com4"}});
    Field_thread::Set_wait_hook([](int) {});
    Station_active = 1;
    // Objects of every decoded type at the first registers of each map.
    const uint8_t types[] = {Type_AI, Type_II, Type_TIME, Type_BI};
    const int32_t bases[] = {0, 1, 76, 256, 2561, 20480, 30001, 40001};
    Allocate_object_table(1 + 4 * 8 * 4);
    int32_t p = 0;
    for (int32_t base : bases)
      for (int i = 0; i < 4; ++i)
        for (uint8_t type : types) {
          Object_record& o = Object_table[++p];
          o.TUUP = type;
          o.AT_KONTR = 11;
          o.AT_OBJ = base + i * (type == Type_BI ? 1 : 10);
          o.AT_VALJ_TUUP = i % 3;
          o.KONV_TUUP = (p & 1) ? Mode_MOD_IEC : Mode_MOD_RLV;
          o.MAX_MAST_V = 100;
        }
    Object_count = p;
  }
};

class Bytes_source : public Modbus_byte_source {
 public:
  Bytes_source(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  int Read_some(uint8_t* buffer, int max, int) override {
    if (at_ >= n_) return -1;
    // Pieces of 1..8 bytes, as a stream may deliver them.
    const int piece = std::min<int>({max, static_cast<int>(n_ - at_), 1 + static_cast<int>(d_[at_] & 7)});
    std::memcpy(buffer, d_ + at_, static_cast<size_t>(piece));
    at_ += static_cast<size_t>(piece);
    return piece;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 3) return 0;
  const int transport = data[0] % 3;
  const int16_t variant = Variants[(data[0] / 3) % (sizeof Variants / sizeof Variants[0])];
  const int block = data[1] % 8;
  const uint16_t transaction = data[2];
  data += 3;
  size -= 3;
  Modbus_map map = Modbus_register_map(variant);
  Modbus_block_request r;
  if (!Modbus_block_of(variant, map, std::min<int>(block, map.Block_count - 1), r)) return 0;
  const int m = 5 + 2 * r.Count;
  if (transport == 0) {
    modbus_peer::Configure_line(1, Protocol_modbus, {variant});
    comm_MODB_acq t(1, Thread_mark{});
    t.Start();
    t.Channel().Slot[1].GI_request = 0;
    t.Block_index = static_cast<uint16_t>(std::min<int>(block, map.Block_count - 1));
    t.Block_controller = 0;
    t.Step_state = Mb_block_request;
    t.Pass();
    setup.device->Take_written();
    setup.device->Push(std::vector<uint8_t>(data, data + size));
    t.Pass();
    t.Close_port();
    return 0;
  }
  if (transport == 1) {
    // The thread's RTU stream reader: frame after frame by their own lengths.
    Bytes_source frames(data, size);
    uint8_t frame[Modbus_answer_size];
    for (int n = Read_rtu_answer_frame(frames, frame, 1000); n > 0; n = Read_rtu_answer_frame(frames, frame, 1000))
      if (n < 5 || Rtu_answer_length(frame, n) != n) __builtin_trap();
  }
  Bytes_source source(data, size);
  uint8_t answer[Modbus_answer_size] = {};
  const bool mbap = transport == 2;
  const int n = Read_tcp_answer(source, mbap, transaction, m, 1000, answer);
  if (n <= 0) return 0;
  const Answer_check c = mbap ? Check_tcp_answer(answer, n, m, r.Function, 1)
                              : Check_rtu_answer(answer, n, m, r.Function, 1);
  if (c != Answer_check::Good || answer[2] != Expected_byte_count(r.Function, r.Count)) return 0;
  const Modbus_decode d{variant, 11, r.Request_register, r.Decode_step};
  if (Is_generic_variant(variant))
    Decode_generic_answer(d, answer, n);
  else
    Decode_block_answer(d, answer, n);
  // As the thread does: variants 12 and 14 keep bits in their blocks; the
  // coils of a status area are a block of bytes for the same decoder.
  if (variant == 12 || variant == 14 || r.Function == Fc_read_coils) Decode_bit_answer(d, answer, n);
  return 0;
}
