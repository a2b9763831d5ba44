// One modbus_tcp channel reading blocks from libmodbus's TCP server on
// loopback, beside libmodbus's own client reading the same block from the
// same server: block reads per second and the processor time per exchange.
// And one modbus_nw channel (RTU frames over TCP) in step with the tests'
// device on loopback: what the line's checks that every answer is its
// request's own cost an exchange. And the live unit's answers beside a dead
// one on the same gateway.
//
// The thread runs its real step machine on the benchmark's thread with Viide
// 0; its pauses (the tariff round's end, which the generic device's first
// minute asks for) are handed to a hook that returns at once, so both sides
// pay only their own work and the server's turn-around.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>

#include "core/Channel_table.h"
#include "core/Globals.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "field/Modbus_acq.h"
#include "program/Shared_state.h"
#include "tests/Libmodbus_server.h"
#include "tests/Modbus_peer.h"

namespace {

constexpr int Bench_channel = 7;

double Cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Report(benchmark::State& state, int64_t reads, double cpu) {
  state.SetItemsProcessed(reads);
  state.counters["cpu_us_per_read"] = reads > 0 ? cpu * 1e6 / static_cast<double>(reads) : 0;
}

// The channel on the device at port: block reads until the benchmark is
// done, with their processor time.
void Run_channel(benchmark::State& state, uint8_t protocol, int port) {
  Channel_record& ch = modbus_peer::Configure_line(Bench_channel, protocol, {101});
  ch.Port = static_cast<int16_t>(port);
  ch.Viide = 0;
  comm_MODB_acq thread(Bench_channel, Thread_mark{});
  thread.Start();
  // Past the first minute's tariff round.
  for (int i = 0; i < 8; ++i) thread.Pass();
  const float before = ch.Slot[1].Request_count;
  const double cpu0 = Cpu_seconds();
  for (auto _ : state) {
    const float n = ch.Slot[1].Request_count;
    while (ch.Slot[1].Request_count == n) thread.Pass();
    thread.Pass();  // the answer
  }
  const int64_t reads = static_cast<int64_t>(ch.Slot[1].Request_count - before);
  Report(state, reads, Cpu_seconds() - cpu0);
  if (ch.Slot[1].Contr_state != 0) state.SkipWithError("the device did not answer");
}

void BM_Modbus_tcp_channel_block_reads(benchmark::State& state) {
  Reset_shared_state();
  Station_active = 1;
  Field_thread::Set_wait_hook([](int) {});
  {
    Libmodbus_server server(modbus_new_tcp("127.0.0.1", 0), true);
    Run_channel(state, Protocol_modbus_tcp, server.Port());
  }
  Field_thread::Set_wait_hook(nullptr);
  Reset_shared_state();
}
BENCHMARK(BM_Modbus_tcp_channel_block_reads)->UseRealTime();

void BM_Modbus_rtu_over_tcp_channel_block_reads(benchmark::State& state) {
  Reset_shared_state();
  Station_active = 1;
  Field_thread::Set_wait_hook([](int) {});
  {
    auto device = std::make_shared<modbus_peer::Device>();
    for (uint16_t r = 0; r < 100; ++r) device->input[r] = r;
    modbus_peer::Tcp_device server(device, false);
    Run_channel(state, Protocol_modbus_nw, server.Port());
  }
  Field_thread::Set_wait_hook(nullptr);
  Reset_shared_state();
}
BENCHMARK(BM_Modbus_rtu_over_tcp_channel_block_reads)->UseRealTime();

// A unit switched off beside a live one on one gateway
// (ip_timeout 100 ms, the device answering at once): the live unit's
// answers per second, which should be at least 1 / (time-out + one
// exchange), the dead unit's silent exchange costing its time-out alone.
void Live_beside_dead(benchmark::State& state, uint8_t protocol) {
  Reset_shared_state();
  Station_active = 1;
  Conf.ip_timeout = 100;
  Field_thread::Set_wait_hook([](int) {});
  {
    auto device = std::make_shared<modbus_peer::Device>();  // unit 1 only
    for (uint16_t r = 0; r < 100; ++r) device->input[r] = r;
    modbus_peer::Tcp_device server(device, protocol == Protocol_modbus_tcp);
    Channel_record& ch = modbus_peer::Configure_line(Bench_channel, protocol, {101, 101});
    ch.Port = static_cast<int16_t>(server.Port());
    ch.Viide = 0;
    comm_MODB_acq thread(Bench_channel, Thread_mark{});
    thread.Start();
    for (int i = 0; i < 8; ++i) thread.Pass();
    const float before = ch.Slot[1].Request_count;
    for (auto _ : state) {
      const float n = ch.Slot[1].Request_count;
      while (ch.Slot[1].Request_count == n) thread.Pass();
    }
    state.SetItemsProcessed(static_cast<int64_t>(ch.Slot[1].Request_count - before));
    if (ch.Slot[1].Contr_state != 0) state.SkipWithError("the live unit did not answer");
    state.counters["floor_per_s"] = 1000.0 / (Conf.ip_timeout + 1);
  }
  Field_thread::Set_wait_hook(nullptr);
  Reset_shared_state();
}

void BM_Modbus_rtu_over_tcp_live_beside_dead(benchmark::State& state) { Live_beside_dead(state, Protocol_modbus_nw); }
BENCHMARK(BM_Modbus_rtu_over_tcp_live_beside_dead)->UseRealTime()->MinTime(2.0);

// The same behind a Modbus TCP gateway: the dead unit's silence costs its
// time-out, not the wait for an answer it never showed it would give late.
void BM_Modbus_tcp_live_beside_dead(benchmark::State& state) { Live_beside_dead(state, Protocol_modbus_tcp); }
BENCHMARK(BM_Modbus_tcp_live_beside_dead)->UseRealTime()->MinTime(2.0);

void BM_Libmodbus_client_block_reads(benchmark::State& state) {
  Libmodbus_server server(modbus_new_tcp("127.0.0.1", 0), true);
  modbus_t* client = modbus_new_tcp("127.0.0.1", server.Port());
  if (modbus_connect(client) != 0) {
    state.SkipWithError("no connection");
    modbus_free(client);
    return;
  }
  modbus_set_slave(client, 1);
  uint16_t regs[100];
  int64_t reads = 0;
  const double cpu0 = Cpu_seconds();
  for (auto _ : state) {
    if (modbus_read_input_registers(client, 0, 100, regs) != 100) {
      state.SkipWithError("read failed");
      break;
    }
    ++reads;
  }
  Report(state, reads, Cpu_seconds() - cpu0);
  modbus_close(client);
  modbus_free(client);
}
BENCHMARK(BM_Libmodbus_client_block_reads)->UseRealTime();

}  // namespace
