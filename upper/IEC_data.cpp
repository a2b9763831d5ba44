#include "upper/IEC_data.h"

#include <mutex>

std::atomic<int> Parse_ASDU_calls{0};
std::atomic<int> Send_data_calls{0};

namespace {
std::mutex m;
Parse_ASDU_fn parse_fn;
Send_data_fn send_fn;
}  // namespace

void Set_IEC_data_stand_ins(Parse_ASDU_fn parse, Send_data_fn send) {
  std::lock_guard<std::mutex> l(m);
  parse_fn = std::move(parse);
  send_fn = std::move(send);
}

void Parse_ASDU(comm_IEC_retr& t, const uint8_t* frame, int length) {
  ++Parse_ASDU_calls;
  Parse_ASDU_fn fn;
  {
    std::lock_guard<std::mutex> l(m);
    fn = parse_fn;
  }
  if (fn) fn(t, frame, length);
}

void Send_data(comm_IEC_retr& t) {
  ++Send_data_calls;
  Send_data_fn fn;
  {
    std::lock_guard<std::mutex> l(m);
    fn = send_fn;
  }
  if (fn) fn(t);
}
