// The explicit sequence file: for every coded view component its display number, slice
// type, IDR flag and reference indicator, overriding the coding schedule.
//
//   Sequence
//   FrameCount : 2
//   Frame
//   {
//     SeqNumber : 0
//     SliceType : I
//   }
//   ...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "error_exit.h"
#include "global.h"
#include "input_config.h"
#include "memalloc.h"
#include "seq_structure.h"
#include "stats.h"

namespace quill::pack {

namespace {

// Tied to the %99s conversions below, which store up to 99 characters plus the terminator; change
// them together. fgets hands over a longer line in pieces, each treated as a line of its own.
constexpr int LINE_SIZE = 100;

// A failure of the file: its message, naming the key, then the run's report.
[[noreturn]] void seq_file_error(const char *message) {
  // Trailing newlines are cut so that the key name lands on the same line as the message.
  size_t n = std::strlen(message);
  while (n > 0 && message[n - 1] == '\n') --n;
  std::printf("%.*s [keys: ExplicitSeqFile]\n", static_cast<int>(n), message);
  error_exit_with_report();
}

// First white-space separated word of a line ("" for a blank line).
void first_word(const char *line, char (&word)[LINE_SIZE]) {
  // sscanf writes nothing for a blank line, so the terminator has to be set beforehand.
  word[0] = '\0';
  std::sscanf(line, "%99s", word);
}

// Matches the whole name without regard to case, so "sp" is SP_SLICE and not P_SLICE. An unknown
// name ends the run instead of returning.
int parse_slice_type(const char *name) {
  static const struct { const char *name; int type; } kTypes[] = {
      {"P", P_SLICE}, {"B", B_SLICE}, {"I", I_SLICE}, {"SP", SP_SLICE}, {"SI", SI_SLICE}};
  for (const auto &t : kTypes) {
    if (strcasecmp(name, t.name) == 0) return t.type;
  }
  seq_file_error("ReadExplicitSeqFile : invalid slice type\n");
}

}  // namespace

// Reads the header and leaves the file positioned at the first frame record, where
// ReadExplicitSeqFile carries on. The state is attached to p_Vid before anything is read, so
// close_explicit_seq_file can release a partly built one.
void open_explicit_seq_file(VideoState *p_Vid, InputConfig *p_Inp) {
  auto *seq = static_cast<ExplicitSeqInfo *>(std::calloc(1, sizeof(ExplicitSeqInfo)));
  if (!seq) alloc_failure_exit("open_explicit_seq_file: expSeq");
  p_Vid->expSeq = seq;
  seq->file = std::fopen(p_Inp->ExplicitSeqFile, "r");
  if (!seq->file) seq_file_error("ERROR while opening the explicit sequence information file.\n");

  char line[LINE_SIZE], word[LINE_SIZE];
  bool found = false;
  for (int i = 0; i < 6 && std::fgets(line, sizeof line, seq->file); ++i) {
    first_word(line, word);
    // A blank line ends the search, so "Sequence" must come within the first six lines with no
    // blank line ahead of it.
    if (!word[0]) break;
    if (strcasecmp(word, "Sequence") == 0) {
      found = true;
      break;
    }
  }
  if (!found) seq_file_error("Sequence info file is of invalid format. Terminating\n");

  found = false;
  int count = 0;
  for (int i = 0; i < 6 && std::fgets(line, sizeof line, seq->file); ++i) {
    // The space before the colon is required: in "FrameCount: 2" the first conversion swallows the
    // colon, only one item is converted and the line is passed over. Blank lines are passed over
    // too, but count towards the six.
    if (std::sscanf(line, "%99s : %d", word, &count) == 2 && strcasecmp(word, "FrameCount") == 0) {
      found = true;
      break;
    }
  }
  if (!found) seq_file_error("Error while reading FrameCount.\n");
  // A positive count is needed later as well, since ReadExplicitSeqFile divides by it to pick a
  // slot.
  if (count <= 0) seq_file_error("Invalid FrameCount in Sequence info file. Terminating\n");
  seq->frame_count = count;
  seq->info = static_cast<ExplicitFrameInfo *>(std::calloc(count, sizeof(ExplicitFrameInfo)));
  if (!seq->info) alloc_failure_exit("open_explicit_seq_file: seq_info");
}

// Each call consumes the next record in the file, whatever frame_index says; the index only
// selects the slot and the checks. Calls therefore have to follow the order of the records,
// starting at index 0.
void ReadExplicitSeqFile(ExplicitSeqInfo *seq, FILE *file, int frame_index) {
  char line[LINE_SIZE], word[LINE_SIZE], value[LINE_SIZE];
  // The next record begins with a "Frame" line followed by "{".
  for (;;) {
    if (!std::fgets(line, sizeof line, file)) seq_file_error("ReadExplicitSeqFile : No more data. \n");
    first_word(line, word);
    // Only the first word counts, so a brace on the "Frame" line is ignored and the next non-blank
    // line must still start with one.
    if (strcasecmp(word, "Frame") == 0) break;
  }
  do {
    if (!std::fgets(line, sizeof line, file)) refuse_keys("ExplicitSeqFile", "error parsing explicit sequence file", 500);
    first_word(line, word);
  } while (!word[0]);
  if (std::strcmp(word, "{") != 0) refuse_keys("ExplicitSeqFile", "error parsing explicit sequence file", 500);

  // Slots are reused in turn: with a frame_count of 2, frame 2 overwrites the slot of frame 0.
  ExplicitFrameInfo &rec = seq->info[frame_index % seq->frame_count];
  const int previous_idr = rec.idr_picture;
  bool have_number = false, have_type = false;
  // A record without IDRPicture inherits the flag already in its slot, which is 0 on first use
  // because the array was zeroed. Without Reference the indicator is 3.
  int seq_number = 0, slice_type = 0, idr = previous_idr, reference = 3;
  for (;;) {
    if (!std::fgets(line, sizeof line, file)) refuse_keys("ExplicitSeqFile", "error parsing explicit sequence file", 500);
    first_word(line, word);
    if (std::strcmp(word, "}") == 0) break;
    if (std::strcmp(word, "{") == 0) seq_file_error("Invalid \"{\" character found. Terminating\n");
    // Lines not of the form "key : value" are skipped, and unknown keys fall through the chain
    // below without an error.
    if (std::sscanf(line, "%99s : %99s", word, value) != 2) continue;
    if (strcasecmp(word, "SeqNumber") == 0) {
      seq_number = std::atoi(value);
      have_number = true;
      // Limits the search to slots already filled. Otherwise a zeroed slot would look like a used
      // SeqNumber 0 and the first frame could not have that number.
      const int earlier = frame_index < seq->frame_count ? frame_index : seq->frame_count;
      for (int k = 0; k < earlier; ++k) {
        if (seq->info[k].seq_number == seq_number) {
          seq_file_error("ReadExplicitSeqFile : SeqNumber used for current frame already used. Terminating\n");
        }
      }
    } else if (strcasecmp(word, "SliceType") == 0) {
      slice_type = parse_slice_type(value);
      have_type = true;
      if (frame_index == 0 && slice_type != I_SLICE) {
        seq_file_error("ReadExplicitSeqFile : First coded picture needs to be Intra.\n");
      }
    } else if (strcasecmp(word, "IDRPicture") == 0) {
      idr = std::atoi(value);
    } else if (strcasecmp(word, "Reference") == 0) {
      reference = std::atoi(value);
      if (reference < 0 || reference > 3) seq_file_error("ReadExplicitSeqFile : Invalid reference indicator \n");
      if (frame_index == 0 && reference == 0) {
        seq_file_error("ReadExplicitSeqFile : First coded picture needs to be a reference picture.\n");
      }
    }
  }
  // Separate flags are needed because 0 is a valid SeqNumber and cannot mark a missing one.
  if (!have_number || !have_type) {
    seq_file_error("Sequence info file does not contain all mandatory info (SeqNumber or SliceType). Terminating.\n");
  }
  // The slot is replaced only once the record has passed its checks. The values are positional and
  // must follow the member order of ExplicitFrameInfo.
  rec = {seq_number, slice_type, idr, reference};
}

void close_explicit_seq_file(VideoState *p_Vid) {
  ExplicitSeqInfo *seq = p_Vid->expSeq;
  // Together with the reset at the end this allows repeated calls, and calls when no sequence file
  // was opened.
  if (!seq) return;
  if (seq->file) std::fclose(seq->file);
  std::free(seq->info);
  std::free(seq);
  p_Vid->expSeq = nullptr;
}

// Turns a record filled by ReadExplicitSeqFile into a schedule entry. The QP comes from the slice
// type alone, hence the zero offset, and the IDR flag also serves as intra_start.
void fill_entry_from_explicit(const ExplicitFrameInfo *info, InputConfig *p_Inp, FrameEntry *entry, int slice_count) {
  (void)slice_count;
  entry->idr_flag = info->idr_picture;
  entry->nal_ref_idc = info->reference;
  entry->type = info->slice_type;
  entry->intra_start = info->idr_picture;
  entry->num_ref_frames = p_Inp->NumberReferenceFrames;
  // Non-reference pictures go to level 1, and pictures with a reference indicator of 1 to 3 to
  // level 0.
  entry->level = info->reference == 0 ? 1 : 0;
  entry->qp_offset = 0;
  entry->frame_no = info->seq_number;
  entry->qp = slice_type_qp(p_Inp, info->slice_type);
  set_frame_slice_type(p_Inp, entry, info->slice_type, slice_count);
}

}  // namespace quill::pack
