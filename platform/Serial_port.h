// A serial port: line settings, reads and writes bounded by the five
// time-outs the serial tables give per baud index (with the meanings of the
// Win32 COMMTIMEOUTS the station's tables were written for), the modem
// lines, the line-error counters, RS-485 direction and purges.
//
// Threads reach their port through Open_serial_port, whose factory tests
// replace (Set_serial_port_factory) with Fake_serial_ports, so that no test
// needs a real port and every line change can be checked.
//
// Threads: one thread uses a port at a time; Interrupt alone may come from
// another thread.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum class Serial_parity : uint8_t { None, Odd, Even, Mark, Space };

// The Win32 "no time-out here" value: an interval of it with both read
// totals 0 makes a read return at once with what is there.
constexpr uint32_t Serial_maxdword = 0xFFFFFFFFu;

// Milliseconds. Read: between two bytes (interval, counted from the first
// byte on; 0 none) and for the whole read (multiplier x bytes asked +
// constant; both 0: none). Write: multiplier x bytes + constant (both 0:
// none).
struct Serial_timeouts {
  uint32_t read_interval = 0;
  uint32_t read_total_multiplier = 0;
  uint32_t read_total_constant = 0;
  uint32_t write_total_multiplier = 0;
  uint32_t write_total_constant = 0;
};

struct Serial_settings {
  // False: the line settings stay as the driver has them (a port used only
  // for its modem lines).
  bool set_line = true;
  int baud = 9600;
  int data_bits = 8;  // 5..8
  Serial_parity parity = Serial_parity::None;
  int stop_bits = 1;  // 1 or 2
  // Output held while CTS is low (RTS toggled by the driver); a write then
  // ends at its write time-out.
  bool cts_flow = false;
  Serial_timeouts timeouts;

  static Serial_settings Lines_only() {
    Serial_settings s;
    s.set_line = false;
    s.timeouts.read_interval = Serial_maxdword;
    return s;
  }
};

// Modem status lines of a serial port.
struct Modem_lines {
  bool cts = false;
  bool dsr = false;
  bool dcd = false;
  bool ri = false;
};

// The driver's counters since the port was opened.
struct Line_error_counts {
  uint32_t frame = 0;
  uint32_t overrun = 0;
  uint32_t parity = 0;
  uint32_t brk = 0;
  uint32_t buf_overrun = 0;
};

class Serial_port {
 public:
  virtual ~Serial_port() = default;
  // Reads up to length bytes within the time-outs: the count (fewer when a
  // time-out ended the read), -1 on an error of the port.
  virtual int Read(uint8_t* buffer, int length) = 0;
  // Writes within the write time-out and waits until the bytes have left:
  // the count written, -1 on an error of the port.
  virtual int Write(const uint8_t* data, int length) = 0;
  virtual bool Set_timeouts(const Serial_timeouts& t) = 0;
  virtual bool Set_rts(bool on) = 0;
  virtual bool Set_dtr(bool on) = 0;
  virtual bool Get_modem_lines(Modem_lines& lines) = 0;
  // False where the driver keeps no counters.
  virtual bool Line_errors(Line_error_counts& counts) = 0;
  // The driver turns RTS for sending; false where it cannot.
  virtual bool Set_rs485(bool on) = 0;
  // Drops what waits to be read and/or to be sent.
  virtual bool Purge(bool input, bool output) = 0;
  // A read or write under way (or the next one) returns at once with what
  // it has: a thread that must end is never held by its port.
  virtual void Interrupt() = 0;
  virtual void Close() = 0;
};

class Serial_port_factory {
 public:
  virtual ~Serial_port_factory() = default;
  // nullptr when the port cannot be opened or set as asked.
  virtual std::unique_ptr<Serial_port> Open(const std::string& path, const Serial_settings& settings) = 0;
};

std::unique_ptr<Serial_port> Open_serial_port(const std::string& path, const Serial_settings& settings);
// Why the calling thread's last Open_serial_port gave nullptr: "cannot
// open: ...", "settings refused: ..." with the system's reason.
std::string Serial_open_failure();
void Set_serial_port_factory(Serial_port_factory* f);  // nullptr: the real ports

// How a read of n bytes is bounded (Win32 meanings), in milliseconds; -1:
// no bound of that kind.
struct Serial_read_bounds {
  bool at_once = false;          // return with what is there, never wait
  bool first_byte_only = false;  // wait (total) for a first byte, then return what is there
  int64_t total_ms = -1;
  int64_t interval_ms = -1;
};
Serial_read_bounds Read_bounds(const Serial_timeouts& t, int n);
// The write's bound for n bytes; -1: none.
int64_t Write_bound_ms(const Serial_timeouts& t, int n);

// ------------------------------------------------------------ fakes (tests)

// The far end of a fake port: what the test sees and sets. Every call of the
// port is recorded as a line ("rts 1", "purge in out", "drain", ...).
class Fake_serial_device {
 public:
  // Bytes the port will read.
  void Push(const std::vector<uint8_t>& bytes);
  // Bytes the port will read once the next write has gone out, as a device
  // answers its request when the request has reached it; each call queues
  // one answer for one write.
  void Answer_next_write(const std::vector<uint8_t>& bytes);
  // What the port wrote since the last call.
  std::vector<uint8_t> Take_written();
  std::vector<std::string> Records() const;
  void Clear_records();
  void Set_lines(const Modem_lines& lines);
  // False: the lines cannot be read (the call fails).
  void Set_lines_readable(bool ok);
  void Set_line_errors(const Line_error_counts& counts);
  void Set_rs485_supported(bool ok);
  bool Rts() const;
  bool Dtr() const;
  bool Open() const;

 private:
  friend class Fake_serial_port;
  void Record(const std::string& s);
  mutable std::mutex m_;
  std::vector<std::string> records_;
  std::vector<uint8_t> to_read_;
  std::vector<std::vector<uint8_t>> answers_;  // one for each write to come
  std::vector<uint8_t> written_;
  Modem_lines lines_;
  bool lines_ok_ = true;
  Line_error_counts errors_;
  bool rs485_ok_ = false;
  bool rts_ = false;
  bool dtr_ = false;
  bool open_ = false;
};

// A port on a fake device. A read never waits: it takes at once what the
// test has pushed, up to the length asked.
class Fake_serial_port : public Serial_port {
 public:
  Fake_serial_port(std::shared_ptr<Fake_serial_device> device, const Serial_settings& settings);
  ~Fake_serial_port() override;
  int Read(uint8_t* buffer, int length) override;
  int Write(const uint8_t* data, int length) override;
  bool Set_timeouts(const Serial_timeouts& t) override;
  bool Set_rts(bool on) override;
  bool Set_dtr(bool on) override;
  bool Get_modem_lines(Modem_lines& lines) override;
  bool Line_errors(Line_error_counts& counts) override;
  bool Set_rs485(bool on) override;
  bool Purge(bool input, bool output) override;
  void Interrupt() override;
  void Close() override;

 private:
  std::shared_ptr<Fake_serial_device> d_;
};

// Fake devices by path; a path without one does not open.
class Fake_serial_ports : public Serial_port_factory {
 public:
  std::shared_ptr<Fake_serial_device> Add(const std::string& path);
  std::unique_ptr<Serial_port> Open(const std::string& path, const Serial_settings& settings) override;

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, std::shared_ptr<Fake_serial_device>>> devices_;
};
