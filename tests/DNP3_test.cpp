// The DNP3 master's layers without a line: link frames byte for byte from
// IEEE 1815, the CRC, the frame reader on damaged input, transport
// reassembly, the request fragments, and the walk over the object headers
// of a response with every qualifier the outstations use.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "field/dnp3/DNP3_app.h"
#include "field/dnp3/DNP3_link.h"
#include "field/dnp3/DNP3_master.h"

namespace {
using Bytes = std::vector<uint8_t>;
using namespace dnp3;

TEST(DNP3_link, CrcHasTheCatalogueCheckValue) {
  const char* s = "123456789";
  EXPECT_EQ(Crc(reinterpret_cast<const uint8_t*>(s), 9), 0xEA82);
}

TEST(DNP3_link, GoldenFramesOfTheMaster) {
  struct Case {
    const char* what;
    Bytes frame;
    Bytes expected;
  } cases[] = {
      {"Reset Link States 254 to 1", Frame(0xC0, 1, 254, nullptr, 0),
       {0x05, 0x64, 0x05, 0xC0, 0x01, 0x00, 0xFE, 0x00, 0x2F, 0x27}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.frame, c.expected);
  }
  // User data in blocks of 16 with a CRC each, the last block short.
  Bytes data(20);
  for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(i);
  const Bytes f = Frame(0xC4, 1, 254, data.data(), 20);
  ASSERT_EQ(f.size(), 10u + 16 + 2 + 4 + 2);
  EXPECT_EQ(f[2], 25);
  EXPECT_EQ(Crc(f.data() + 10, 16), f[26] | f[27] << 8);
  EXPECT_EQ(Crc(f.data() + 28, 4), f[32] | f[33] << 8);
}

TEST(DNP3_link, TheReaderTakesWholeFramesAndGivesUpDamagedOnes) {
  Bytes data(40);
  for (int i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  const Bytes good = Frame(0x44, 254, 7, data.data(), 40);
  Link_frame out;
  int used = 0;
  ASSERT_EQ(Read_frame(good.data(), static_cast<int>(good.size()), out, used), Parse::Whole);
  EXPECT_EQ(used, static_cast<int>(good.size()));
  EXPECT_EQ(out.control, 0x44);
  EXPECT_EQ(out.destination, 254);
  EXPECT_EQ(out.source, 7);
  ASSERT_EQ(out.length, 40);
  EXPECT_EQ(Bytes(out.data, out.data + 40), data);

  struct Case {
    const char* what;
    int at;  // octet flipped, -1 none
    int n;   // octets given
    Parse expected;
  } cases[] = {
      {"the header's CRC", 8, -1, Parse::Bad},
      {"the destination", 4, -1, Parse::Bad},
      {"a data octet of the second block", 30, -1, Parse::Bad},
      {"the last block's CRC", static_cast<int>(good.size()) - 1, -1, Parse::Bad},
      {"only the header", -1, 10, Parse::Short},
      {"one octet short", -1, static_cast<int>(good.size()) - 1, Parse::Short},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    if (c.at >= 0) b[static_cast<size_t>(c.at)] ^= 0x01;
    EXPECT_EQ(Read_frame(b.data(), c.n >= 0 ? c.n : static_cast<int>(b.size()), out, used), c.expected);
  }
  const Bytes short_len{0x05, 0x64, 0x04, 0x44, 0xFE, 0x00, 0x07, 0x00, 0, 0};
  EXPECT_EQ(Frame_octets(short_len.data()), 0) << "LEN below 5";
}

TEST(DNP3_transport, SegmentsAreReassembledAndOneOutOfSequenceDropsTheFragment) {
  Bytes fragment(600);
  for (size_t i = 0; i < fragment.size(); ++i) fragment[i] = static_cast<uint8_t>(i * 7);
  uint8_t seq = 62;
  const auto segs = Segments(fragment, seq);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0][0], 0x40 | 62) << "FIR";
  EXPECT_EQ(segs[1][0], 63);
  EXPECT_EQ(segs[2][0], 0x80 | 0) << "FIN, the sequence wraps at 64";
  EXPECT_EQ(segs[0].size(), 250u);
  Reassembly r;
  EXPECT_FALSE(r.Take(segs[0].data(), 250));
  EXPECT_FALSE(r.Take(segs[1].data(), 250));
  ASSERT_TRUE(r.Take(segs[2].data(), static_cast<int>(segs[2].size())));
  EXPECT_EQ(Bytes(r.Fragment(), r.Fragment() + r.Length()), fragment);

  // The middle segment lost: the last one does not complete a fragment.
  EXPECT_FALSE(r.Take(segs[0].data(), 250));
  EXPECT_FALSE(r.Take(segs[2].data(), static_cast<int>(segs[2].size())));
  // A new FIR starts afresh; a continuation without one is dropped.
  EXPECT_FALSE(r.Take(segs[1].data(), 250));
  const Bytes single{0xC5, 1, 2, 3};
  ASSERT_TRUE(r.Take(single.data(), 4));
  EXPECT_EQ(r.Length(), 3);

  // More than 2048 octets is no fragment.
  Bytes big(249 + 1, 0);
  big[0] = 0x40;
  r.Take(big.data(), 250);
  bool done = false;
  for (int i = 1; i <= 9; ++i) {
    big[0] = static_cast<uint8_t>(i | (i == 9 ? 0x80 : 0));
    done = r.Take(big.data(), 250) || done;
  }
  EXPECT_FALSE(done);
}

TEST(DNP3_application, RequestFragmentsOctetForOctet) {
  Crob on;
  on.code = Crob_pulse_on;
  struct Case {
    const char* what;
    Bytes got;
    Bytes expected;
  } cases[] = {
      {"class 0 read", Read_class_0(3), {0xC3, 0x01, 0x3C, 0x01, 0x06}},
      {"g30v4 page 96..191", Read_range(4, G30v4, 96, 96), {0xC4, 0x01, 0x1E, 0x04, 0x00, 96, 191}},
      {"g30v4 page 192..287", Read_range(5, G30v4, 192, 96), {0xC5, 0x01, 0x1E, 0x04, 0x01, 192, 0, 0x1F, 0x01}},
      {"select of point 8",
       Control(6, Fc_select, 8, on),
       {0xC6, 0x03, 0x0C, 0x01, 0x28, 0x01, 0x00, 0x08, 0x00, 0x01, 0x01, 0xE8, 0x03, 0, 0, 0xE8, 0x03, 0, 0, 0x00}},
      {"confirm", Confirm(7, false), {0xC7, 0x00}},
      {"unsolicited confirm", Confirm(9, true), {0xD9, 0x00}},
      {"clear restart", Clear_restart(3), {0xC3, 0x02, 0x50, 0x01, 0x00, 0x07, 0x07, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.expected);
  }
  const int16_t v[] = {2, 2};
  EXPECT_EQ(Write_range_16(1, G30v4, 5, v, 2), (Bytes{0xC1, 0x02, 0x1E, 0x04, 0x00, 5, 6, 2, 0, 2, 0}));
}

// A response fragment: control, 129, IIN, then the objects.
Bytes Response(const Bytes& objects) {
  Bytes r{0xC0, 0x81, 0x00, 0x00};
  r.insert(r.end(), objects.begin(), objects.end());
  return r;
}

TEST(DNP3_application, TheWalkKnowsEveryQualifierOfTheOutstations) {
  struct Case {
    const char* what;
    Bytes objects;
    Header_entry first;  // the first entry expected
    int entries;
  } cases[] = {
      {"g1v1 start-stop 1 octet", {1, 1, 0x00, 0, 15, 0x81, 0x00}, {G1v1, 1, 0, 16, 9}, 1},
      {"g1v1 start-stop not on a byte", {1, 1, 0x00, 3, 12, 0xFF, 0x03}, {G1v1, 1, 3, 10, 9}, 1},
      {"g30v4 start-stop 2 octets", {30, 4, 0x01, 0x00, 0x01, 0x01, 0x01, 1, 0, 2, 0}, {G30v4, 2, 256, 2, 11}, 1},
      {"g20v5 count 1 octet", {20, 5, 0x07, 2, 1, 0, 0, 0, 2, 0, 0, 0}, {G20v5, 4, 0, 2, 8}, 1},
      {"g30v2 count 2 octets", {30, 2, 0x08, 1, 0, 0x01, 0x10, 0x00}, {G30v2, 3, 0, 1, 9}, 1},
      {"g30v1 index prefix 1 octet", {30, 1, 0x17, 2, 5, 1, 1, 0, 0, 0, 9, 1, 2, 0, 0, 0}, {G30v1, 5, 5, 1, 9}, 2},
      {"g12v1 index prefix 2 octets", {12, 1, 0x28, 1, 0, 8, 0, 1, 1, 0xE8, 3, 0, 0, 0xE8, 3, 0, 0, 0},
       {G12v1, 11, 8, 1, 11}, 1},
      {"class objects carry no data, then g1v2",
       {60, 1, 0x06, 1, 2, 0x00, 0, 0, 0x81},
       {G1v2, 1, 0, 1, 12},
       1},
      {"an unknown group ends the walk", {99, 1, 0x00, 0, 0, 1, 30, 4, 0x00, 0, 0, 1, 0}, {}, 0},
      {"an unknown qualifier ends it", {30, 4, 0x5B, 1, 0, 0}, {}, 0},
      {"objects past the end end it", {30, 4, 0x00, 0, 9, 1, 0}, {}, 0},
      {"stop below start ends it", {30, 4, 0x00, 5, 4}, {}, 0},
      {"a header cut short ends it", {30, 4, 0x01, 0}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes f = Response(c.objects);
    Header_entry t[Max_headers + 1] = {};
    const int n = Walk_headers(f.data(), static_cast<int>(f.size()), t, {});
    ASSERT_EQ(n, c.entries);
    if (n == 0) continue;
    EXPECT_EQ(t[1].type, c.first.type);
    EXPECT_EQ(t[1].size, c.first.size);
    EXPECT_EQ(t[1].first_index, c.first.first_index);
    EXPECT_EQ(t[1].count, c.first.count);
    EXPECT_EQ(t[1].offset, c.first.offset);
  }
}

TEST(DNP3_application, TheWalkStepsOverOtherHeadersAndStopsAt32Entries) {
  // A g2v2 event (7 octets) and a g50v1 time between the points stored.
  Bytes objects{2, 2, 0x17, 1, 3, 0x81, 1, 2, 3, 4, 5, 6, 50, 1, 0x07, 1, 1, 2, 3, 4, 5, 6, 30, 4, 0x00, 7, 7, 0x34, 0x12};
  Bytes f = Response(objects);
  Header_entry t[Max_headers + 1] = {};
  ASSERT_EQ(Walk_headers(f.data(), static_cast<int>(f.size()), t, {}), 3);
  EXPECT_EQ(t[3].type, G30v4);
  EXPECT_EQ(t[3].first_index, 7);
  EXPECT_EQ(f[t[3].offset] | f[t[3].offset + 1] << 8, 0x1234);

  Bytes many;
  for (int i = 0; i < 40; ++i) many.insert(many.end(), {30, 4, 0x00, static_cast<uint8_t>(i), static_cast<uint8_t>(i), 1, 0});
  f = Response(many);
  EXPECT_EQ(Walk_headers(f.data(), static_cast<int>(f.size()), t, {}), Max_headers);

  // The 16-octet records of the paged devices.
  Bytes rec{30, 4, 0x00, 0, 1};
  rec.resize(rec.size() + 32, 0);
  f = Response(rec);
  Walk_options o;
  o.records_16 = true;
  ASSERT_EQ(Walk_headers(f.data(), static_cast<int>(f.size()), t, o), 1);
  EXPECT_EQ(t[1].size, 16);
  EXPECT_EQ(Walk_headers(f.data(), static_cast<int>(f.size()) - 1, t, o), 0) << "a record cut short";
}

// A line whose far end the test scripts: what the master reads comes from
// `next` (called whenever the input runs dry), what it writes is kept.
class Scripted_line : public Line {
 public:
  bool Write(const uint8_t* d, int n, bool) override {
    written.emplace_back(d, d + n);
    return true;
  }
  int Read(uint8_t* b, int n) override {
    if (input.empty() && next) input = next();
    const int m = std::min<int>(n, static_cast<int>(input.size()));
    std::copy(input.begin(), input.begin() + m, b);
    input.erase(input.begin(), input.begin() + m);
    read += m;
    return m;
  }
  Bytes input;
  std::function<Bytes()> next;
  std::vector<Bytes> written;
  long read = 0;
};

// A fragment from an outstation (1 unless told) to master 254 in one
// unconfirmed frame.
Bytes From_outstation(const Bytes& fragment, uint8_t transport, uint16_t outstation = 1) {
  Bytes seg{transport};
  seg.insert(seg.end(), fragment.begin(), fragment.end());
  return Frame(0x44, 254, outstation, seg.data(), static_cast<int>(seg.size()));
}

// Of a frame the master wrote: the outstation it goes to, and the
// application control octet of the fragment it starts.
uint16_t Destination(const Bytes& frame) { return static_cast<uint16_t>(frame[4] | frame[5] << 8); }
uint8_t Application_control(const Bytes& frame) { return frame[11]; }

TEST(DNP3_master, AResponseInFragmentsIsWalkedFragmentByFragmentAndOthersPassedOver) {
  Scripted_line line;
  Master m(line);
  // Request sequence 0: a stale response of sequence 9, the fragments 0
  // (FIR, CON) and 1 (FIN), an unsolicited one between them.
  const Bytes stale{0xC9, 0x81, 0, 0, 1, 1, 0x00, 0, 0, 0xFF};
  const Bytes first{0xA0, 0x81, 0, 0, 1, 1, 0x00, 0, 7, 0x81, 30, 4, 0x00, 0, 0, 1, 0};
  const Bytes unsolicited{0xF3, 0x82, 0, 0, 1, 1, 0x00, 0, 0, 0x00};
  const Bytes last{0x41, 0x81, 0, 0, 20, 6, 0x00, 3, 3, 9, 0};
  for (const Bytes* f : {&stale, &first, &unsolicited, &last}) {
    const Bytes b = From_outstation(*f, static_cast<uint8_t>(0xC0 | (f == &last ? 3 : f == &first ? 1 : 2)));
    line.input.insert(line.input.end(), b.begin(), b.end());
  }
  std::vector<int> walked;
  const int n = m.Read_class_0(1, [&] { walked.push_back(m.Header_count); });
  EXPECT_EQ(n, 3);
  EXPECT_EQ(walked, (std::vector<int>{2, 1}));
  EXPECT_EQ(m.Headers[1].type, G20v6);
  EXPECT_EQ(m.Unsolicited_seen, 1);
  // The read, the confirmation of the first fragment and that of the
  // unsolicited response (UNS), in the order they came.
  ASSERT_EQ(line.written.size(), 3u);
  EXPECT_EQ(line.written[1][11], 0xC0);
  EXPECT_EQ(line.written[2][11], 0xD3);
}

TEST(DNP3_master, ACallEndsWithinItsBoundWhateverTheLineCarries) {
  // The octets of one fragment's wait: two of the largest fragments.
  constexpr long One_wait = 2L * 9 * Max_frame_octets;
  struct Case {
    const char* what;
    std::function<Bytes()> next;
    long bound;
  } cases[] = {
      {"unsolicited responses without end", [] { return From_outstation({0xD0, 0x82, 0, 0}, 0xC0); }, One_wait},
      {"frames to another master", [] { return Frame(0x44, 3, 1, nullptr, 0); }, One_wait},
      {"fragments that never end",
       [n = 0]() mutable {
         const uint8_t seq = static_cast<uint8_t>(n++ & 0x0F);
         return From_outstation({static_cast<uint8_t>((seq == 0 ? 0x80 : 0) | seq), 0x81, 0, 0}, 0xC0);
       },
       32 * One_wait},
      {"garbage", [] { return Bytes(64, 0x05); }, One_wait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted_line line;
    line.next = c.next;
    Master m(line);
    EXPECT_EQ(m.Read_class_0(1, nullptr), -1);
    EXPECT_LE(line.read, c.bound);
    EXPECT_EQ(m.Reset_link(1), 0);
  }
}

// Outstation 2 answers its first read late: the response comes only when
// the master, having asked outstation 1 fifteen times meanwhile, asks 2
// again, just ahead of the answer to that second read. With one sequence
// for the whole line the second read carried the first one's sequence
// again (16 requests later) and took the stale response; each outstation
// counts its own, so the late one is passed over.
TEST(DNP3_master, EachOutstationCountsItsOwnApplicationSequence) {
  Scripted_line line;
  Master m(line);
  m.Set_outstations({1, 2});
  size_t answered = 0;
  int reads_of_2 = 0;
  uint8_t first_of_2 = 0;
  line.next = [&]() -> Bytes {
    if (answered == line.written.size()) return {};
    answered = line.written.size();
    const Bytes& w = line.written.back();
    const uint8_t sequence = Application_control(w) & Ac_sequence;
    if (Destination(w) == 1) return From_outstation({static_cast<uint8_t>(0xC0 | sequence), 0x81, 0, 0}, 0xC0, 1);
    if (++reads_of_2 == 1) {
      first_of_2 = sequence;
      return {};  // late
    }
    // The late response (point 5), then the answer (point 9).
    Bytes both = From_outstation({static_cast<uint8_t>(0xC0 | first_of_2), 0x81, 0, 0, 30, 4, 0x00, 5, 5, 0x6F, 0},
                                 0xC0, 2);
    const Bytes answer =
        From_outstation({static_cast<uint8_t>(0xC0 | sequence), 0x81, 0, 0, 30, 4, 0x00, 9, 9, 0xDE, 0}, 0xC1, 2);
    both.insert(both.end(), answer.begin(), answer.end());
    return both;
  };
  EXPECT_EQ(m.Read_class_0(2, nullptr), -1);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(m.Read_class_0(1, nullptr), 0) << i;
  ASSERT_EQ(m.Read_class_0(2, nullptr), 1);
  EXPECT_EQ(m.Headers[1].first_index, 9) << "the answer to this read, not the late one";
  // The reads on the line, byte for byte: READ class 0 with FIR, FIN and
  // each outstation's own sequence.
  ASSERT_EQ(line.written.size(), 17u);
  EXPECT_EQ(line.written[0], Frame(0xC4, 2, 254, (Bytes{0xC0, 0xC0, 0x01, 60, 1, 0x06}).data(), 6));
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Destination(line.written[1 + i]), 1);
    EXPECT_EQ(Application_control(line.written[1 + i]), 0xC0 | i);
  }
  EXPECT_EQ(Destination(line.written[16]), 2);
  EXPECT_EQ(Application_control(line.written[16]), 0xC1);
}

// While outstation 1's response is awaited, outstation 2 asks for the link
// status 250 times: each is answered, and none counts against the frames
// the read allows outstation 1, whose response still ends the read.
TEST(DNP3_master, AChattyNeighbourDoesNotUseUpTheAnswersFrames) {
  Scripted_line line;
  Master m(line);
  m.Set_outstations({1, 2});
  for (int i = 0; i < 250; ++i) {
    const Bytes status_request = Frame(0x49, 254, 2, nullptr, 0);
    line.input.insert(line.input.end(), status_request.begin(), status_request.end());
  }
  const Bytes answer = From_outstation({0xC0, 0x81, 0, 0}, 0xC0);
  line.input.insert(line.input.end(), answer.begin(), answer.end());
  EXPECT_EQ(m.Read_class_0(1, nullptr), 0);
  ASSERT_EQ(line.written.size(), 251u);
  for (size_t i = 1; i < line.written.size(); ++i)
    ASSERT_EQ(line.written[i], Frame(0x8B, 2, 254, nullptr, 0)) << "LINK STATUS to outstation 2, frame " << i;
  EXPECT_EQ(m.Frames_dropped, 0);
}

}  // namespace
