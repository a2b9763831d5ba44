// One Publish response of 10,000 data changes from an OPC UA server, in the
// chunks of the client's receive buffer: put together, decoded, handed to
// the OPC channel thread and stored into 10,000 analog objects, each a
// change (the values alternate between two responses). Per item, beside
// BM_Store_object_value.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Upper_channel_table.h"
#include "field/OPC_acq.h"
#include "field/opcua/Ua_binary.h"
#include "field/opcua/Ua_client.h"
#include "upper/Server_link.h"

namespace {

constexpr int Ch = 3;
constexpr int32_t Items = 10000;
constexpr uint32_t Publish_request_id = 9;  // the Publish the fuzzing feed keeps outstanding

opcua::Bytes Publish_stream(double base) {
  using opcua::Writer;
  Writer body;
  body.Numeric_node(829);
  body.I64(0);  // response header
  body.U32(0);
  body.U32(0);
  body.U8(0);
  body.I32(0);
  body.Null_extension();
  body.U32(1);  // subscription
  body.I32(0);
  body.Boolean(false);
  body.U32(1);  // notification message
  body.I64(0);
  body.I32(1);
  Writer change;
  change.I32(Items);
  const int64_t t = opcua::Ua_time_from_unix_ms(1733000000000LL);
  for (int32_t i = 1; i <= Items; ++i) {
    change.U32(static_cast<uint32_t>(i));
    change.U8(0x05);
    change.U8(11);
    change.F64(base + i);
    change.I64(t);
  }
  change.I32(0);
  body.Numeric_node(811);
  body.U8(1);
  body.Raw_string(change.Data().data(), change.Size());
  body.I32(0);
  body.I32(0);
  // Chunks within the client's receive buffer.
  opcua::Bytes stream;
  const size_t room = opcua::Ua_client::Receive_buffer - 24;
  const opcua::Bytes& b = body.Data();
  for (size_t at = 0; at < b.size(); at += room) {
    const size_t n = std::min(room, b.size() - at);
    Writer c;
    opcua::Put_header(c.Data(), "MSG", at + n >= b.size() ? 'F' : 'C');
    c.U32(7);
    c.U32(1);
    c.U32(static_cast<uint32_t>(at / room + 1));
    c.U32(Publish_request_id);
    c.Bytes_raw(b.data() + at, n);
    opcua::Finish_header(c.Data());
    stream.insert(stream.end(), c.Data().begin(), c.Data().end());
  }
  return stream;
}

void BM_OPC_publish_10000_changes(benchmark::State& state) {
  Current_time_record.Set(Time_record{2024, 3, 4, 7, 9, 5, 33, 250});
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  for (int r = 1; r <= 2; ++r) {
    Upper_channel_table[r].Kanal = static_cast<uint8_t>(r);
    Upper_channel_table[r].Protocol_code = r == 1 ? Upper_protocol_IEC_104 : Upper_protocol_IEC;
    Upper_channel_table[r].In_use = 1;
  }
  Reset_event_ring();
  Clear_last_event_time();
  Allocate_object_table(Items + 1);
  Object_count = Items;
  for (int32_t p = 1; p <= Items; ++p) {
    Object_record& o = Object_table[static_cast<size_t>(p)];
    o.MOOTMISE_ID = p;
    o.TUUP = Type_AI;
    o.KONV_TUUP = Mode_IEC_IEC;
    o.YT_KONTR_1 = 1;
    o.AT_KONTR = 21;
    o.NIMI = "ns=2;i=" + std::to_string(p);
    o.Newest_slot = 1;
    for (int u = 1; u <= Upper_marks; ++u) o.Upper_read_slot[u] = 1;
  }
  Set_change_record_sink(&No_change_records());
  Channel_record& ch = Channel_table[Ch];
  ch.Protocol_code = Protocol_opc;
  ch.KOMMENTAAR = "opc.tcp://127.0.0.1:1";
  ch.Controller_count = 1;
  ch.Slot[1].Kontr = 21;
  ch.Slot[1].In_use = 1;
  ch.Slot[1].Prot_ver = 1000;
  auto thread = std::make_unique<comm_OPC_acq>(static_cast<uint8_t>(Ch), Thread_mark{});
  thread->Start();  // items made; the connect waits for its first pass, which never comes
  auto* client = dynamic_cast<opcua::Ua_client*>(thread->Client());
  const opcua::Bytes streams[2] = {Publish_stream(0), Publish_stream(0.5)};
  std::vector<opc::Notification> out;
  int k = 0;
  for (auto _ : state) {
    out.clear();
    const opcua::Bytes& s = streams[k];
    k ^= 1;
    client->Feed_as_received(11, s.data(), s.size(), out);  // the Running phase
    for (const opc::Notification& n : out) thread->Handle(n);
  }
  if (out.empty() || out[0].changes.size() != static_cast<size_t>(Items)) state.SkipWithError("not decoded");
  state.SetItemsProcessed(state.iterations() * Items);
  thread.reset();
  Set_change_record_sink(nullptr);
  ch = Channel_record{};
  Reset_event_ring();
  Allocate_object_table(1);
}
BENCHMARK(BM_OPC_publish_10000_changes)->Unit(benchmark::kMillisecond);

}  // namespace
