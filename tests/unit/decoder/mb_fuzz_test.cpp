// Damaged slice data: streams made by x264 (CAVLC and CABAC, I, P and B
// pictures, frame and MBAFF, 4:2:0, 4:2:2 and 4:4:4, one slice per
// macroblock) and by quillpack (data
// partitions, slice groups, two MVC views, texture plus depth, SP and SI
// pictures) are run through the whole decoder after a fixed, seeded mutation
// of their slice payloads, some with concealment on. Every run must end by
// itself, with or without an error message: no signal, no hang, no sanitizer
// report. Each run is a forked child calling decoder_main, so that fatal exits
// of the decoder end only the
// child. Skipped when x264 is not installed.
//
// A campaign (tests/fuzz/campaign.sh) runs the same tests at scale:
// QUILL_FUZZ_SCALE multiplies every run count, QUILL_FUZZ_SEED changes the
// mutations, QUILL_FUZZ_SEEDS keeps it to the named seed streams, and each
// test prints its counts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quill::play {
int decoder_main(int argc, char **argv);
}
using quill::play::decoder_main;

// The children end through the decoder's own exits, which leave the
// decoder's buffers behind on purpose; only memory errors count here.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

namespace {

using Bytes = std::vector<uint8_t>;

struct Rng {
  uint32_t x;
  uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

bool have_x264() { return std::system("command -v x264 >/dev/null 2>&1") == 0; }

Bytes read_file(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &name, const Bytes &data) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Moving textured gradients with some noise, so that the encoder picks a mix
// of intra, inter, skip and residual modes.
void write_source(const std::string &name, int w, int h, int frames) {
  Bytes yuv;
  Rng r{12345};
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        yuv.push_back(static_cast<uint8_t>(((x * 3 + y * 2 + f * 5) ^ (x * y / 7)) + (r.next() & 15)));
    for (int plane = 0; plane < 2; ++plane)
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x)
          yuv.push_back(static_cast<uint8_t>(128 + (x - y) * (plane ? 3 : -2) + f * 4 + (r.next() & 7)));
  }
  write_file(name, yuv);
}

// Start offsets of the NAL unit payloads (after the start code) with their ends.
struct Unit {
  size_t begin, end;
  int type;
};
std::vector<Unit> units_of(const Bytes &s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<Unit> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // zero_byte of the next start code
    if (end > starts[k]) units.push_back({starts[k], end, s[starts[k]] & 0x1F});
  }
  return units;
}

// Damages one or two slice units: bit flips, a run of random bytes, random
// data to the end of the unit, a cut or a stretch of 0xFF. Most damage starts
// past the first payload bytes so that the slice header still parses and the
// damage reaches the macroblock layer; with `header` it may hit the slice
// header as well (QP, reference counts, slice type and the like).
Bytes mutate(const Bytes &stream, Rng &rng, bool header) {
  Bytes s = stream;
  std::vector<Unit> slices;
  for (const Unit &u : units_of(s))
    if ((u.type == 1 || u.type == 5 || (u.type >= 2 && u.type <= 4) || u.type == 20 || u.type == 21) &&
        u.end - u.begin > 4)
      slices.push_back(u);
  if (slices.empty()) return s;
  const int count = 1 + static_cast<int>(rng.below(2));
  for (int c = 0; c < count; ++c) {
    const Unit &u = slices[rng.below(static_cast<uint32_t>(slices.size()))];
    const size_t first = u.begin + (header ? 1 : 3);
    const size_t span = u.end - first;
    const size_t at = first + rng.below(static_cast<uint32_t>(span));
    switch (rng.below(5)) {
      case 0:
        for (int k = 0, n = 1 + static_cast<int>(rng.below(4)); k < n; ++k)
          s[first + rng.below(static_cast<uint32_t>(span))] ^= static_cast<uint8_t>(1u << rng.below(8));
        break;
      case 1:
        for (size_t k = at, n = at + 1 + rng.below(8); k < n && k < u.end; ++k)
          s[k] = static_cast<uint8_t>(rng.next() | 4);  // no new start codes
        break;
      case 2:
        for (size_t k = at; k < u.end; ++k) s[k] = static_cast<uint8_t>(rng.next() | 4);
        break;
      case 3:
        s.erase(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(u.end));
        return s;  // offsets of later units moved
      default:
        for (size_t k = at, n = at + 1 + rng.below(6); k < n && k < u.end; ++k) s[k] = 0xFF;
        break;
    }
  }
  return s;
}

enum class Outcome { ENDED, SIGNALLED, HUNG, SANITIZER };

// Decodes `stream` in a forked child inside dir; the child's error stream
// goes to a file that is searched for sanitizer reports.
Outcome decode_in_child(const std::string &dir, const Bytes &stream, std::string *detail, int conceal_mode = 0) {
  const std::string in = dir + "/in.264", err = dir + "/stderr.txt";
  write_file(in, stream);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(2);
    const int null = open("/dev/null", O_WRONLY);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 1);
    dup2(e, 2);
    alarm(20);
    std::string a_in = "InputFile=" + in, a_out = "OutputFileForTexture=" + dir + "/out.yuv",
                a_depth = "OutputFileForDepth=" + dir + "/depth.yuv", a_layers = "DecodeAllLayers=1",
                a_conceal = "ConcealMode=" + std::to_string(conceal_mode);
    char *argv[] = {const_cast<char *>("quillplay"), const_cast<char *>("-s"), const_cast<char *>("-p"), a_in.data(),
                    const_cast<char *>("-p"), a_out.data(), const_cast<char *>("-p"), a_depth.data(),
                    const_cast<char *>("-p"), a_layers.data(), const_cast<char *>("-p"), a_conceal.data(), nullptr};
    const int rc = decoder_main(12, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc & 255);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const Bytes e = read_file(err);
  const std::string text(e.begin(), e.end());
  for (const char *mark : {"AddressSanitizer", "runtime error", "UndefinedBehaviorSanitizer"}) {
    const size_t p = text.find(mark);
    if (p != std::string::npos) {
      *detail = text.substr(p > 200 ? p - 200 : 0, 1500);
      return Outcome::SANITIZER;
    }
  }
  if (WIFSIGNALED(status)) {
    *detail = "signal " + std::to_string(WTERMSIG(status));
    return WTERMSIG(status) == SIGALRM ? Outcome::HUNG : Outcome::SIGNALLED;
  }
  return Outcome::ENDED;
}

class MbFuzz : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_x264()) GTEST_SKIP() << "x264 not installed";
    char tmpl[] = "/tmp/quill_mb_fuzz_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Encodes the synthetic source with the given options; empty on failure.
  Bytes encode(const std::string &name, int w, int h, const std::string &opts) {
    const std::string src = dir_ + "/src_" + std::to_string(w) + "x" + std::to_string(h) + ".yuv";
    write_source(src, w, h, 5);
    const std::string out = dir_ + "/" + name + ".264";
    const std::string cmd = "x264 --quiet --input-res " + std::to_string(w) + "x" + std::to_string(h) +
                            " --frames 5 --threads 1 --no-psy " + opts + " -o '" + out + "' '" + src + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_file(out);
  }
  // Quillpack's stream of the sample scene (`views` views, with depth when
  // `depth`) with the given options; empty when quillpack is not at hand.
  Bytes encode_quillpack(const std::string &name, int views, bool depth, const std::string &opts) {
    const char *pack = std::getenv("QUILLPACK"), *scene = std::getenv("QUILLSCENE");
    if (pack == nullptr || scene == nullptr) return {};
    const std::string work = dir_ + "/" + name;
    const std::string cmd = "mkdir -p '" + work + "' && cd '" + work + "' && '" + scene + "' --views " +
                            std::to_string(views) + " --frames 3 --out . >/dev/null 2>&1 && '" + pack +
                            "' -d encoder_texture.cfg" + (depth ? " -depd encoder_depth.cfg" : "") +
                            " -p FramesToBeEncoded=3 -p OutputFile=stream.264 " + opts + " >enc.log 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_file(work + "/stream.264");
  }
  // Runs `runs` x QUILL_FUZZ_SCALE damaged copies of `stream`; every third
  // run with motion-copy concealment on.
  // QUILL_FUZZ_SEEDS (names separated by commas) keeps a campaign to those seeds.
  static bool selected(const std::string &name) {
    const char *v = std::getenv("QUILL_FUZZ_SEEDS");
    return v == nullptr || *v == 0 || ("," + std::string(v) + ",").find("," + name + ",") != std::string::npos;
  }
  void fuzz(const char *name, const Bytes &stream, int runs) {
    std::string detail;
    // The undamaged stream first: it must decode without any report.
    ASSERT_EQ(decode_in_child(dir_, stream, &detail), Outcome::ENDED) << name << " intact: " << detail;
    for (int k = 0; k < runs * scale_; ++k) {
      const Bytes damaged = mutate(stream, rng_, k % 4 == 3);
      const Outcome o = decode_in_child(dir_, damaged, &detail, k % 3 == 2 ? 2 : 0);
      ++counts_[static_cast<int>(o)];
      if (o != Outcome::ENDED) {
        write_file(std::string("/tmp/quill_mb_fuzz_") + name + "_" + std::to_string(k) + ".264", damaged);
        ADD_FAILURE() << name << " run " << k << " (kept in /tmp/quill_mb_fuzz_" << name << "_" << k
                      << ".264): " << detail;
      }
    }
  }
  void report(const char *what) {
    std::printf("fuzz %s: %d runs, %d ended, %d signalled, %d hung, %d sanitizer reports\n", what,
                counts_[0] + counts_[1] + counts_[2] + counts_[3], counts_[0], counts_[1], counts_[2], counts_[3]);
    if (std::getenv("QUILL_FUZZ_SEEDS") == nullptr) {
      EXPECT_GT(counts_[0], 0);
    }
  }
  static int env_int(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
  }
  std::string dir_;
  int scale_ = env_int("QUILL_FUZZ_SCALE", 1);
  Rng rng_{static_cast<uint32_t>(env_int("QUILL_FUZZ_SEED", 0x5eed1234))};
  int counts_[4] = {0, 0, 0, 0};
};

TEST_F(MbFuzz, DamagedSliceDataEndsCleanly) {
  struct Config {
    const char *name;
    int w, h;
    const char *opts;
    int runs;
  };
  const Config configs[] = {
      {"i_cavlc", 64, 48, "--keyint 1 --no-cabac", 40},
      {"pb_cavlc", 64, 48, "--no-cabac --bframes 2 --b-adapt 0 --ref 2", 60},
      {"pb_cavlc_slices", 64, 48, "--no-cabac --bframes 1 --b-adapt 0 --slices 3 --no-8x8dct", 40},
      {"i_cabac", 64, 48, "--keyint 1", 40},
      {"pb_cabac", 64, 48, "--bframes 2 --b-adapt 0 --ref 2 --weightb", 60},
      {"pb_cabac_temporal", 64, 48, "--bframes 2 --b-adapt 0 --direct temporal --slices 2", 40},
      {"mbaff_cabac", 64, 64, "--interlaced --bframes 0 --ref 2", 40},
      {"mbaff_cavlc", 64, 64, "--interlaced --bframes 0 --no-cabac", 30},
      {"mbaff_b_cabac", 64, 64, "--interlaced --bframes 2 --b-adapt 0 --ref 2", 30},
      {"mbaff_b_cavlc_temporal", 64, 64, "--interlaced --bframes 2 --b-adapt 0 --no-cabac --direct temporal", 30},
      {"i444_cabac", 64, 48, "--output-csp i444 --bframes 1 --b-adapt 0", 30},
      {"i422_cavlc", 64, 48, "--output-csp i422 --bframes 1 --b-adapt 0 --no-cabac", 30},
      {"i422_cabac_8x8", 64, 48, "--output-csp i422 --bframes 1 --b-adapt 0 --8x8dct", 30},
      {"lossless_cabac", 64, 48, "--output-csp i444 --qp 0 --bframes 1 --b-adapt 0", 20},
      {"slice_per_mb_cabac", 64, 48, "--slice-max-mbs 1 --bframes 1 --b-adapt 0", 30},
  };
  for (const Config &c : configs) {
    if (!selected(c.name)) continue;
    const Bytes stream = encode(c.name, c.w, c.h, c.opts);
    ASSERT_FALSE(stream.empty()) << c.name << ": x264 failed";
    fuzz(c.name, stream, c.runs);
  }
  report("x264 streams");
}

// Structures x264 does not make: data partitions (Extended profile), slice
// groups (Baseline), two MVC views, two views of texture plus depth, and SP
// and SI pictures (Extended profile).
TEST_F(MbFuzz, DamagedEncoderStreamsEndCleanly) {
  if (std::getenv("QUILLPACK") == nullptr || std::getenv("QUILLSCENE") == nullptr)
    GTEST_SKIP() << "QUILLPACK and QUILLSCENE name the programs";
  struct Config {
    const char *name;
    int views;
    bool depth;
    const char *opts;
    int runs;
  };
  const Config configs[] = {
      {"partitions", 1, false,
       "-p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=88 -p IntraPeriod=0 -p PartitionMode=1 -p SymbolMode=0 "
       "-p NumberBFrames=1 -p NumberReferenceFrames=2",
       40},
      {"slice_groups", 1, false,
       "-p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=66 -p IntraPeriod=0 -p num_slice_groups_minus1=2 "
       "-p slice_group_map_type=1",
       30},
      {"mvc", 2, false, "-p 3DVCoding=0 -p ProfileIDC=118 -p IntraPeriod=0 -p SymbolMode=1", 30},
      {"texture_depth", 2, true, "-p IntraPeriod=0", 30},
      {"sp", 1, false,
       "-p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=88 -p IntraPeriod=0 -p SPPicturePeriodicity=2 "
       "-p QPSPSlice=30",
       30},
      {"si", 1, false,
       "-p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=88 -p IntraPeriod=0 -p SPPicturePeriodicity=2 -p SI_FRAMES=1 "
       "-p NumberReferenceFrames=1",
       20},
  };
  for (const Config &c : configs) {
    if (!selected(c.name)) continue;
    const Bytes stream = encode_quillpack(c.name, c.views, c.depth, c.opts);
    ASSERT_FALSE(stream.empty()) << c.name << ": quillpack failed";
    fuzz(c.name, stream, c.runs);
  }
  report("quillpack streams");
}

}  // namespace
