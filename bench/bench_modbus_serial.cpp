// A serial Modbus RTU channel at 9600 baud on a pseudo-terminal, whose far
// end answers as the devices of the line do (the tests' device, at once):
// the live unit's answers per second beside a dead one on the same line, and
// the in-step exchanges per second of one live unit. A pseudo-terminal
// carries the octets without the line's own timing, so the second figure is
// what the channel's work costs an exchange, not the line's speed.
//
// The thread runs its real step machine on the benchmark's thread; its
// pauses (the purge after a failed exchange, the tariff round's end) are
// handed to a hook that returns at once, as in the TCP benchmarks, so the
// dead unit costs what its read costs.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

#include <memory>

#include "core/Channel_table.h"
#include "core/Globals.h"
#include "core/Protocol_codes.h"
#include "core/Serial_line_port.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "field/Modbus_acq.h"
#include "platform/Serial_port.h"
#include "program/Shared_state.h"
#include "tests/Modbus_peer.h"
#include "tests/Ralvo_pty.h"
#include "tests/Serial_gateway.h"

namespace {

constexpr int Bench_channel = 7;
constexpr uint8_t Baud_9600 = 8;

// units: the controllers of the channel (unit 1 answers, unit 2 is off).
void Run_serial(benchmark::State& state, const std::vector<int16_t>& units) {
  Reset_shared_state();
  Station_active = 1;
  Field_thread::Set_wait_hook([](int) {});
  Set_serial_port_factory(nullptr);
  {
    Ralvo_pty pty(4);
    auto device = std::make_shared<modbus_peer::Device>();  // unit 1 only
    for (uint16_t r = 0; r < 100; ++r) device->input[r] = r;
    Serial_gateway line(
        dup(pty.master), [](const Serial_gateway::Bytes& in) { return modbus_peer::Rtu_request_length(in); },
        [device](const Serial_gateway::Bytes& request) -> Serial_gateway::Bytes {
          if (request.empty() || request[0] != device->unit) return {};
          return device->Answer_rtu(request);
        },
        [](const Serial_gateway::Bytes&, const Serial_gateway::Bytes&, int) { return 0; });
    Channel_record& ch = modbus_peer::Configure_line(Bench_channel, Protocol_modbus, units);
    ch.Port = 4;
    ch.Baud_index = Baud_9600;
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
    if (units.size() > 1) state.counters["floor_per_s"] = 1000.0 / (Serial_answer_timeout_ms(9600) + 1);
  }
  Field_thread::Set_wait_hook(nullptr);
  Set_serial_port_map({});
  Reset_shared_state();
}

// The live unit's answers per second, which should be at least
// 1 / (answer time-out + one exchange): the dead unit's silent exchange
// costs the time a device has to start answering at 9600 baud.
void BM_Modbus_serial_live_beside_dead(benchmark::State& state) { Run_serial(state, {101, 101}); }
BENCHMARK(BM_Modbus_serial_live_beside_dead)->UseRealTime()->MinTime(4.0);

void BM_Modbus_serial_in_step_exchanges(benchmark::State& state) { Run_serial(state, {101}); }
BENCHMARK(BM_Modbus_serial_in_step_exchanges)->UseRealTime()->MinTime(2.0);

}  // namespace
