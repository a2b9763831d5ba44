// The floor of the idle demo station: a process that wakes only as the
// station's own waits make it wake, and does nothing else. The main thread
// runs a Qt loop with the program's enabled window timers (the one-second
// tick, the one-second clock of the station's partner link, the 6-second
// and the one-minute ticks); three threads sleep as the demo's channels do
// with nothing to talk to: the IEC-104 client between its connection
// attempts (500 ms steps), the Modbus TCP client (a refused connect, then
// its 100 ms and 1 s pauses) and the upper channel's thread (woken by the
// tick once a second).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::atomic<bool> stop{false};
std::mutex m;
std::condition_variable tick, pause_cv;

void Sleep_ms(int ms, std::condition_variable& on = pause_cv) {
  std::unique_lock<std::mutex> l(m);
  on.wait_for(l, std::chrono::milliseconds(ms), [] { return stop.load(); });
}

// A connect to a loopback port that nobody listens on, as a client whose
// device is not there.
void Refused_connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLOUT, 0};
  poll(&p, 1, 1000);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int closed_port = 1;  // a port of our own, bound and not listening: refused
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t l = sizeof a;
  if (bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(holder, reinterpret_cast<sockaddr*>(&a), &l) == 0)
    closed_port = ntohs(a.sin_port);
  std::thread client104([] {
    while (!stop) Sleep_ms(500);
  });
  std::thread modbus([closed_port] {
    while (!stop) {
      Refused_connect(closed_port);
      Sleep_ms(100);
      Sleep_ms(1000);
    }
  });
  std::thread upper([] {
    while (!stop) Sleep_ms(1000, tick);
  });
  QTimer second, partner, six, minute;
  QObject::connect(&second, &QTimer::timeout, [] { tick.notify_all(); });
  second.start(1000);
  partner.start(1000);
  six.start(6000);
  minute.start(60000);
  const int rc = app.exec();
  stop = true;
  tick.notify_all();
  pause_cv.notify_all();
  client104.join();
  modbus.join();
  upper.join();
  close(holder);
  return rc;
}
