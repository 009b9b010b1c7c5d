// The 3DV view file (view coding order, per-view files, QP offsets and
// inter-view references; in the depth layer the camera set-up), the camera
// parameter file and the per-frame translation, near- and far-depth files.
//
// Every count and id taken from the file is checked against the fixed
// per-view arrays before it is stored.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "view_file.h"
#include "input_config.h"
#include "error_exit.h"
#include "memalloc.h"

namespace quill::pack {

namespace {

// Reads text files of key and value lines in which the keys must come in a fixed order, and stores
// the result in InputConfig. read_3dv_config_file handles the leading keys; on reaching ViewId it
// seeks back to that line and hands over to read_3dv_view_sections, which takes one view after
// another. Per-view arrays are indexed by position in ViewCodingOrder, so that list has to be read
// before the sections. In the depth layer the camera arrays must also exist before a section
// stores into them. Malformed input ends the program through the error helpers instead of
// returning a status.
constexpr int LINE_SIZE = 1024;
// Includes the terminating zero. The camera file scan uses a literal width of 254, which has to
// stay one below this size.
constexpr int KEY_SIZE = 255;

// The format must hold one %s for the text. Callers carry on as if this never returns, so there is
// no cleanup after it.
[[noreturn]] void format_error(const char *fmt, const char *text) {
  refuse_keysf(100, "3DVConfigFile", fmt, text);
}

// Errors of a view file name the key that names the file.
[[noreturn]] void format_error_view(const char *fmt, int view) {
  refuse_keysf(100, "3DVConfigFile", fmt, view);
}

// With with_cr set, the carriage return of a CRLF line end is skipped like a space.
bool is_blank(char c, bool with_cr) { return c == ' ' || c == '\t' || (with_cr && c == '\r'); }
bool is_line_end(char c) { return c == '\0' || c == '\n' || c == '\r'; }

// One parsed line: its key and the value text (cut at '#').
struct ViewLine {
  char key[KEY_SIZE];
  // Points into the caller's line buffer, so it is good only until the next line is read into that
  // buffer.
  char *value;
};

// Splits `line`; returns false for comment and empty lines. A key with no
// value after it ends the program with `missing_value_fmt`.
bool split_line(char *line, ViewLine *out, const char *missing_value_fmt) {
  char *c = line;
  while (is_blank(*c, true)) ++c;
  if (*c == '#' || is_line_end(*c)) return false;
  int n = 0;
  // Letters alone make up a key, so it ends at the first digit, blank or sign. A line that starts
  // with another character gives an empty key, which matches no expected name.
  while (std::isalpha(static_cast<unsigned char>(*c))) {
    // Leaves room for the terminator. The key is closed before the report because the message
    // prints it.
    if (n >= KEY_SIZE - 1) {
      out->key[n] = '\0';
      format_error("The content of %s should be presented clearly\n", out->key);
    }
    out->key[n++] = *c++;
  }
  out->key[n] = '\0';
  // Tested both before and after the blanks, so a key that is followed by nothing, by blanks alone
  // or by a comment counts as having no value.
  if (*c == '#' || *c == '\0' || *c == '\n') format_error(missing_value_fmt, out->key);
  while (is_blank(*c, true)) ++c;
  if (*c == '#' || *c == '\0' || *c == '\n') format_error(missing_value_fmt, out->key);
  char *hash = std::strchr(c, '#');
  // The comment is cut off in place: "ViewId 2 # left" leaves the value "2 ". Blanks and the line
  // end may remain at the tail, and the value readers tolerate them.
  if (hash) *hash = '\0';
  out->value = c;
  return true;
}

[[noreturn]] void unreadable(const char *key) {
  format_error("The content of %s should be presented clearly.\n", key);
}

// Takes the number at the start of the value; text after it is not examined.
int read_int_value(const ViewLine &l) {
  int v = 0;
  if (std::sscanf(l.value, "%d", &v) != 1) unreadable(l.key);
  return v;
}

// Reads one word (at most size - 1 characters) into `dst`.
void read_word(const ViewLine &l, char *dst, int size) {
  char fmt[16];
  // Builds the width into the format: size 5 gives "%4s", so at most four characters and the
  // terminator are written, and a longer word is cut there.
  snprintf(fmt, sizeof fmt, "%%%ds", size - 1);
  if (std::sscanf(l.value, fmt, dst) != 1) unreadable(l.key);
}

// Reads `count` ids written as runs of digits separated by '-' (view coding
// order and camera order); the value must begin with a digit.
void read_dash_list(const ViewLine &l, int *dst, int count) {
  // "0-2-1" with count 3 stores 0, 2, 1. The caller has to make sure that dst has room for count
  // ids.
  const char *c = l.value;
  if (!std::isdigit(static_cast<unsigned char>(*c))) unreadable(l.key);
  for (int i = 0; i < count; ++i) {
    while (*c == '-') ++c;
    // Reached with no digit when the list is shorter than count or uses another separator, such as
    // a space. Ids beyond count are not looked at.
    if (!std::isdigit(static_cast<unsigned char>(*c))) unreadable(l.key);
    dst[i] = static_cast<int>(std::strtol(c, const_cast<char **>(&c), 10));
  }
}

// The encoder codes no view-synthesis prediction: a flag that asks for it is
// read, kept off, and named.
void warn_vsp_flag(const InputConfig *p_Inp, const ViewLine &l, int value, int view_id) {
  if (value == 0) return;
  std::fprintf(stderr,
               "Warning: %s %d of view %d in the 3DV view file %s (3DVConfigFile) has no effect: the encoder does "
               "not code view-synthesis prediction.\n",
               l.key, value, view_id, p_Inp->ThreeDVConfigFile);
}

// A reference order string names the groups of a view's lists in their
// order: 0 the temporal references, 1 the inter-view ones, 2 the
// view-synthesis ones. The encoder makes no view-synthesis reference picture,
// so a 2 adds nothing; any other character names no group.
void check_reorder_string(const InputConfig *p_Inp, const ViewLine &l, const char *order, int view_id) {
  // The characters are checked before the search for a 2, so the warning below is given just for
  // strings that are otherwise valid.
  for (const char *c = order; *c != '\0'; ++c)
    if (*c < '0' || *c > '2')
      error_exitf(100,
                  "%s %s of view %d in the 3DV view file %s (3DVConfigFile): each character names a reference "
                  "group, 0 (temporal), 1 (inter-view) or 2 (view synthesis).\n",
                  l.key, order, view_id, p_Inp->ThreeDVConfigFile);
  if (std::strchr(order, '2') != nullptr)
    std::fprintf(stderr,
                 "Warning: the 2 in %s %s of view %d in the 3DV view file %s (3DVConfigFile) has no effect: the "
                 "encoder makes no view-synthesis reference picture.\n",
                 l.key, order, view_id, p_Inp->ThreeDVConfigFile);
}

void allocate_camera_arrays(InputConfig *p_Inp) {
  // Acquisition idc 2 has one value per frame; the other cases keep a single value at index 0.
  // AcquisitionIdc must therefore be set before this call.
  int entries = p_Inp->AcquisitionIdc == 2 && p_Inp->FramesToBeEncoded > 0 ? p_Inp->FramesToBeEncoded : 1;
  // Drops arrays from an earlier call so they do not leak, which requires the pointers to be null
  // or from the heap.
  free_camera_arrays(p_Inp);
  for (int v = 0; v < p_Inp->NumberOfViews; ++v) {
    // Three translation components, then near and far depth, all of the same length. calloc leaves
    // them at zero, so a value the file does not supply reads as 0.0.
    double **arrays[5] = {&p_Inp->Translation[0][v], &p_Inp->Translation[1][v],
                          &p_Inp->Translation[2][v], &p_Inp->ZNear[v], &p_Inp->ZFar[v]};
    for (double **a : arrays) {
      *a = static_cast<double *>(std::calloc(static_cast<size_t>(entries), sizeof(double)));
      if (*a == nullptr) alloc_failure_exit("read_3dv_config_file: camera arrays");
    }
  }
}

// Reads the reference list of `key` for view position p.
void read_reference_list(const ViewLine &l, int *count, int refs[MAX_INTERVIEW_REFS],
                         const char *error_fmt, int view_id) {
  // The value is a count followed by that many ids: "2 0 1" stores count 2 and ids 0 and 1.
  const char *c = l.value;
  if (!std::isdigit(static_cast<unsigned char>(*c))) format_error_view(error_fmt, view_id);
  long n = std::strtol(c, const_cast<char **>(&c), 10);
  // The bound is tested before anything is stored. The value began with a digit, so n cannot be
  // negative, and a number too large for long comes back as the largest long and is refused too.
  if (n > MAX_INTERVIEW_REFS) format_error_view(error_fmt, view_id);
  *count = static_cast<int>(n);
  // With no references the list itself is left as it was, so readers must go by the count.
  if (n == 0) return;
  while (is_blank(*c, true)) ++c;
  for (int i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(*c))) format_error_view(error_fmt, view_id);
    refs[i] = static_cast<int>(std::strtol(c, const_cast<char **>(&c), 10));
    if (i + 1 < n) {
      // Whatever stands between two ids is skipped up to the next digit, so "2 0,1" works as well
      // as "2 0 1". The end test keeps the pointer from running past the string when ids are
      // missing.
      while (!std::isdigit(static_cast<unsigned char>(*c))) {
        if (*c == '#' || is_line_end(*c)) format_error_view(error_fmt, view_id);
        ++c;
      }
    }
  }
}

// Finds `name` among the words of the camera file and reads its matrices.
void read_camera(InputConfig *p_Inp, FILE *camera_file, const char *name, int p) {
  // ViewCodingOrder turns the position back into the view's id, which is used for the error
  // message; the matrices are stored by position.
  int view_id = p_Inp->ViewCodingOrder[p];
  // The one open camera file serves the views in turn, so the search restarts at the top and
  // cameras may be listed in any order.
  std::rewind(camera_file);
  char word[KEY_SIZE];
  bool found = false;
  while (std::fscanf(camera_file, "%254s", word) == 1) {
    if (std::strcmp(word, name) == 0) {
      found = true;
      break;
    }
  }
  bool valid = false;
  if (found) {
    // Counts converted numbers over the whole record: 9 intrinsic, 2 dropped, then three rows of
    // rotation with translation.
    int converted = 0;
    for (int r = 0; r < 3; ++r)
      converted += std::fscanf(camera_file, "%lf %lf %lf", &p_Inp->IntrinsicMatrix[p][r][0],
                               &p_Inp->IntrinsicMatrix[p][r][1], &p_Inp->IntrinsicMatrix[p][r][2]);
    double unused[2];
    // These two numbers are read just to move past them.
    converted += std::fscanf(camera_file, "%lf %lf", &unused[0], &unused[1]);
    for (int r = 0; r < 3; ++r) {
      double *rot = p_Inp->RotationMatrix[p][r];
      // With acquisition idc 2 the first translation component comes from the per-frame file, so
      // its word here is skipped by %*s, which adds nothing to the count. The other two components
      // are still taken from this file.
      if (r == 0 && p_Inp->AcquisitionIdc == 2)
        converted += std::fscanf(camera_file, "%lf %lf %lf %*s", &rot[0], &rot[1], &rot[2]);
      else
        converted += std::fscanf(camera_file, "%lf %lf %lf %lf", &rot[0], &rot[1], &rot[2],
                                 &p_Inp->Translation[r][p][0]);
    }
    // A full record gives 9 + 2 + 3 * 4 = 23 numbers; with the first translation skipped it gives
    // 22.
    valid = converted == 23 || converted == 22;
    if (!valid) printf("The format of the camera file is invalid\n");
  }
  if (!found || !valid) {
    refuse_keysf(100, "3DVConfigFile", "The camera parameter of %.200s for view %d can not be found.\n",
             name, view_id);
  }
}

// Uses the caller's open function if there is one, else fopen. The returned file belongs to the
// caller of this function, which closes it with fclose.
FILE *open_file(const ViewFileOpener &opener, const char *name, const char *mode) {
  return opener.open != nullptr ? opener.open(opener.owner, name, mode) : std::fopen(name, mode);
}

// Reads a per-frame file (acquisition idc 2) into `values`; with StartFrame s
// and FramesToBeEncoded f, values s .. s + f - 1 are kept.
void read_per_frame_file(InputConfig *p_Inp, const ViewFileOpener &opener, const char *path, double *values,
                         int view_id, const char *open_fmt, const char *short_msg, double *copy_y, double *copy_z) {
  FILE *f = open_file(opener, path, "r");
  if (f == nullptr) format_error_view(open_fmt, view_id);
  // Values before StartFrame are read and dropped. With StartFrame 2 and 3 frames, 5 values are
  // needed, and those at positions 2, 3 and 4 go to indices 0, 1 and 2.
  int wanted = p_Inp->StartFrame + p_Inp->FramesToBeEncoded;
  int read = 0;
  double v = 0.0;
  // Also stops at the first text that is not a number; the count test after the loop then reports
  // the file as too short.
  while (read < wanted && std::fscanf(f, "%lf", &v) == 1) {
    if (read >= p_Inp->StartFrame) {
      int k = read - p_Inp->StartFrame;
      values[k] = v;
      // The file gives one component per frame. The other two stay constant, so their first entry,
      // read earlier from the camera file, is spread over the frames.
      if (copy_y) copy_y[k] = copy_y[0];
      if (copy_z) copy_z[k] = copy_z[0];
    }
    ++read;
  }
  std::fclose(f);
  if (read != wanted) refuse_keys("FramesToBeEncoded, 3DVConfigFile", short_msg, 100);
}

// The values index kViewKeyNames, so both lists must keep the same order. It is also the order in
// which a view's keys appear in the file.
enum ViewKey {
  K_ViewId, K_InputFile, K_QPOffset, K_ReorderAtAnchor, K_ReorderAtNonAnchor, K_FwdAnchorRefs,
  K_BwdAnchorRefs, K_FwdNonAnchorRefs, K_BwdNonAnchorRefs, K_VSPAtAnchor, K_VSPAtNonAnchor,
  K_ZNear, K_ZFar, K_CameraName, K_TanslationFile, K_ZNearFile, K_ZFarFile,
};

// Keys are compared with these strings exactly, so a view file must use the same spelling,
// including "TanslationFile".
constexpr const char *kViewKeyNames[] = {
    "ViewId", "InputFile", "QPOffset", "ReorderAtAnchor", "ReorderAtNonAnchor", "FwdAnchorRefs",
    "BwdAnchorRefs", "FwdNonAnchorRefs", "BwdNonAnchorRefs", "VSPAtAnchor", "VSPAtNonAnchor",
    "ZNear", "ZFar", "CameraName", "TanslationFile", "ZNearFile", "ZFarFile",
};

}  // namespace

void free_camera_arrays(InputConfig *p_Inp) {
  // Runs over MAX_VIEWS and not NumberOfViews, so arrays made for a larger view count are released
  // too. The pointers are set to null, which makes a second call harmless.
  for (int v = 0; v < MAX_VIEWS; ++v) {
    for (int d = 0; d < 3; ++d) {
      std::free(p_Inp->Translation[d][v]);
      p_Inp->Translation[d][v] = nullptr;
    }
    std::free(p_Inp->ZNear[v]);
    std::free(p_Inp->ZFar[v]);
    p_Inp->ZNear[v] = p_Inp->ZFar[v] = nullptr;
  }
}

// Works as a state machine: expected is the one key allowed next, and each case stores its value
// and sets the following key. The base view of the texture layer has just ViewId and InputFile; in
// the depth layer it goes from InputFile straight to ZNear. Other views pass through the reference
// keys, and depth sections end with ZFarFile.
void read_3dv_view_sections(InputConfig *p_Inp, FILE *file, FILE *camera_file, int is_depth,
                            const ViewFileOpener &opener) {
  char line[LINE_SIZE];
  int finished = 0;
  int expected = K_ViewId;
  // Position of the current view in coding order; negative until a ViewId has been matched.
  int p = -1;
  auto finish_view = [&]() {
    ++finished;
    expected = K_ViewId;
  };
  // Reading stops once NumberOfViews sections are complete, so later text in the file is not
  // looked at.
  while (finished < p_Inp->NumberOfViews && std::fgets(line, sizeof line, file) != nullptr) {
    ViewLine l;
    if (!split_line(line, &l, "The content of %s should be presented clearly.\n")) continue;
    if (std::strcmp(l.key, kViewKeyNames[expected]) != 0) {
      // Between sections, lines with other keys are passed over until the next ViewId. Inside a
      // section a wrong key ends the program.
      if (expected == K_ViewId) continue;
      format_error("%s for each view should be presented clearly.\n", kViewKeyNames[expected]);
    }
    int view_id = p >= 0 ? p_Inp->ViewCodingOrder[p] : 0;
    switch (expected) {
      case K_ViewId:
        p = get_view_order_index(p_Inp, read_int_value(l));
        // An id that has no position in the coding order keeps the search going, so the lines of
        // that section are skipped by the test above.
        expected = p < 0 ? K_ViewId : K_InputFile;
        break;
      case K_InputFile: {
        // The base view's file is the one that the key InputFile sets: the
        // view file's name replaces it.
        char given[FILE_NAME_SIZE];
        // The old name must be saved before read_word overwrites it, or the comparison below would
        // have nothing to compare with.
        std::memcpy(given, p_Inp->input_file[p].name, sizeof given);
        read_word(l, p_Inp->input_file[p].name, FILE_NAME_SIZE);
        if (p == 0 && given[0] != '\0' && std::strcmp(given, p_Inp->input_file[0].name) != 0)
          std::fprintf(stderr,
                       "Warning: InputFile = %.100s has no effect: the 3DV view file %.100s (3DVConfigFile) gives "
                       "the base view's source file, %.100s.\n",
                       given, p_Inp->ThreeDVConfigFile, p_Inp->input_file[0].name);
        // The base view carries no QP offset or reference keys, so its texture section is already
        // complete here.
        if (p == 0)
          is_depth ? (void)(expected = K_ZNear) : finish_view();
        else
          expected = K_QPOffset;
        break;
      }
      case K_QPOffset:
        p_Inp->QPOffset[p] = read_int_value(l);
        expected = K_ReorderAtAnchor;
        break;
      case K_ReorderAtAnchor:
        // Room for four characters and the terminator; the string is checked after it has been
        // stored.
        read_word(l, p_Inp->ReorderAtAnchor[p], 5);
        check_reorder_string(p_Inp, l, p_Inp->ReorderAtAnchor[p], view_id);
        expected = K_ReorderAtNonAnchor;
        break;
      case K_ReorderAtNonAnchor:
        read_word(l, p_Inp->ReorderAtNonAnchor[p], 5);
        check_reorder_string(p_Inp, l, p_Inp->ReorderAtNonAnchor[p], view_id);
        expected = K_FwdAnchorRefs;
        break;
      case K_FwdAnchorRefs:
        // The list goes in by position p, while the message names the view by its id.
        read_reference_list(l, &p_Inp->num_anchor_refs_l0[p], p_Inp->anchor_ref_l0[p],
                            "The format of anchor reference frame for view %d is invalid\n", view_id);
        expected = K_BwdAnchorRefs;
        break;
      case K_BwdAnchorRefs:
        read_reference_list(l, &p_Inp->num_anchor_refs_l1[p], p_Inp->anchor_ref_l1[p],
                            "The format of anchor reference frame for view %d is invalid\n", view_id);
        expected = K_FwdNonAnchorRefs;
        break;
      case K_FwdNonAnchorRefs:
        read_reference_list(l, &p_Inp->num_non_anchor_refs_l0[p], p_Inp->non_anchor_ref_l0[p],
                            "The format of forward non-anchor reference frame for view %d is invalid\n",
                            view_id);
        expected = K_BwdNonAnchorRefs;
        break;
      case K_BwdNonAnchorRefs:
        read_reference_list(l, &p_Inp->num_non_anchor_refs_l1[p], p_Inp->non_anchor_ref_l1[p],
                            "The format of back non-anchor reference frame for view %d is invalid\n",
                            view_id);
        expected = K_VSPAtAnchor;
        break;
      case K_VSPAtAnchor:
        // The value is still read and must be a number, although it is not kept.
        warn_vsp_flag(p_Inp, l, read_int_value(l), view_id);
        p_Inp->VSPAtAnchor[p] = 0;  // view-synthesis prediction stays off
        expected = K_VSPAtNonAnchor;
        break;
      case K_VSPAtNonAnchor:
        warn_vsp_flag(p_Inp, l, read_int_value(l), view_id);
        p_Inp->VSPAtNonAnchor[p] = 0;
        // The camera keys exist in the depth layer alone, so a texture section ends here.
        if (is_depth)
          expected = K_ZNear;
        else
          finish_view();
        break;
      case K_ZNear:
      case K_ZFar: {
        // The number is used for acquisition idc 1, where one depth range holds for the whole
        // sequence. Otherwise the line must still be present, but its value is not parsed.
        if (p_Inp->AcquisitionIdc == 1) {
          double *dst = expected == K_ZNear ? p_Inp->ZNear[p] : p_Inp->ZFar[p];
          if (std::sscanf(l.value, "%lf", &dst[0]) != 1) unreadable(l.key);
        }
        expected = expected == K_ZNear ? K_ZFar : K_CameraName;
        break;
      }
      case K_CameraName: {
        char name[KEY_SIZE];
        read_word(l, name, KEY_SIZE);
        // Reached through ZNear, which only the depth layer enters, and there the caller has
        // opened camera_file.
        read_camera(p_Inp, camera_file, name, p);
        expected = K_TanslationFile;
        break;
      }
      case K_TanslationFile:
      case K_ZNearFile:
      case K_ZFarFile: {
        char path[FILE_NAME_SIZE];
        read_word(l, path, FILE_NAME_SIZE);
        // The three file lines are required whatever the acquisition idc, but the files they name
        // are opened for idc 2 alone.
        if (p_Inp->AcquisitionIdc == 2) {
          // The file supplies the first translation component per frame. The other two are copied
          // from index 0, which read_camera filled, so CameraName has to come earlier in the
          // section.
          if (expected == K_TanslationFile)
            read_per_frame_file(p_Inp, opener, path, p_Inp->Translation[0][p], view_id,
                                "The translation file for view %d can not be open",
                                "The translation file may be invalid, because the number of the "
                                "translation is smaller than the number of frame to be encoded.\n",
                                p_Inp->Translation[1][p], p_Inp->Translation[2][p]);
          else if (expected == K_ZNearFile)
            read_per_frame_file(p_Inp, opener, path, p_Inp->ZNear[p], view_id,
                                "The ZNear file for view %d can not be open",
                                "The ZNear file is invalid, because the number of the translation "
                                "is smaller than the number of frame to be encoded.\n",
                                nullptr, nullptr);
          else
            read_per_frame_file(p_Inp, opener, path, p_Inp->ZFar[p], view_id,
                                "The ZFar file for view %d can not be open",
                                "The ZFar file is invalid, because the number of the values is "
                                "smaller than the number of frame to be encoded.\n",
                                nullptr, nullptr);
        }
        if (expected == K_ZFarFile)
          finish_view();
        else
          expected = expected == K_TanslationFile ? K_ZNearFile : K_ZFarFile;
        break;
      }
      default:
        break;
    }
  }
  // The file ended before enough sections were complete, for instance in the middle of a view or
  // with an id that is not in the coding order.
  if (finished != p_Inp->NumberOfViews)
    refuse_keys("3DVConfigFile, NumberOfViews", "The config for each view should be presented correctly\n", 100);
}

void read_3dv_config_file(InputConfig *p_Inp, int is_depth) { read_3dv_config_file(p_Inp, is_depth, ViewFileOpener{}); }

void read_3dv_config_file(InputConfig *p_Inp, int is_depth, const ViewFileOpener &opener) {
  // A view file that cannot be read would leave the run with one view, at a
  // profile or with settings made for several: the cause is named instead.
  FILE *file = open_file(opener, p_Inp->ThreeDVConfigFile, "rb");
  if (file == nullptr) {
    error_exitf(100,
                "Cannot open the 3DV view file '%.100s' (3DVConfigFile of the %s layer, NumberOfViews %d): %s; the "
                "name is taken from the current directory.",
                p_Inp->ThreeDVConfigFile, is_depth ? "depth" : "texture", p_Inp->NumberOfViews, std::strerror(errno));
  }
  // Checked before any list is read, because read_dash_list stores NumberOfViews ids into the
  // per-view arrays.
  if (p_Inp->NumberOfViews > MAX_VIEWS) {
    std::fclose(file);
    error_exitf(100, "NumberOfViews (%d) exceeds the %d views that a 3DV view file can describe\n",
             p_Inp->NumberOfViews, MAX_VIEWS);
  }
  char line[LINE_SIZE];
  // The one key accepted next. Texture files go from ViewCodingOrder to ViewId; depth files have
  // AcquisitionIdc, CameraOrder and CameraParameterFile in between.
  const char *expected = "ViewCodingOrder";
  for (;;) {
    if (std::feof(file)) {
      std::fclose(file);
      return;
    }
    // Noted before the line is read, so that the ViewId line can be read a second time. The file
    // is opened in binary mode, which makes this a plain byte offset.
    long line_start = std::ftell(file);
    if (std::fgets(line, sizeof line, file) == nullptr) refuse_keys("3DVConfigFile", "Read MVC config file failed!", 100);
    ViewLine l;
    if (!split_line(line, &l, "The content of %s should be presented clearly")) continue;
    // Unlike the search between view sections, no other key is tolerated here; comments and empty
    // lines were already skipped.
    if (std::strcmp(l.key, expected) != 0) format_error("The content of %s should be presented clearly\n", l.key);
    if (std::strcmp(l.key, "ViewCodingOrder") == 0) {
      read_dash_list(l, p_Inp->ViewCodingOrder, p_Inp->NumberOfViews);
      expected = is_depth ? "AcquisitionIdc" : "ViewId";
    } else if (std::strcmp(l.key, "AcquisitionIdc") == 0) {
      p_Inp->AcquisitionIdc = read_int_value(l);
      // The range matters later: 1 takes the depth range from the view file, 2 takes it from
      // per-frame files, and the array length chosen below depends on it.
      if (p_Inp->AcquisitionIdc < 0 || p_Inp->AcquisitionIdc > 2)
        format_error("The content of %s should be presented clearly\n", l.key);
      // The camera section stores translation values for every acquisition
      // idc, so the arrays always exist in the depth layer.
      allocate_camera_arrays(p_Inp);
      expected = "CameraOrder";
    } else if (std::strcmp(l.key, "CameraOrder") == 0) {
      read_dash_list(l, p_Inp->CameraOrder, p_Inp->NumberOfViews);
      expected = "CameraParameterFile";
    } else if (std::strcmp(l.key, "CameraParameterFile") == 0) {
      read_word(l, p_Inp->CameraParameterFile, FILE_NAME_SIZE);
      expected = "ViewId";
    } else {  // ViewId: hand over to the view sections
      FILE *camera_file = nullptr;
      if (is_depth) {
        // Opened once and shared by the view sections; CameraParameterFile is known by now,
        // because the key order puts it before ViewId in the depth layer.
        camera_file = open_file(opener, p_Inp->CameraParameterFile, "r");
        if (camera_file == nullptr) {
          std::fclose(file);
          error_exitf(100, "Cannot open the camera file '%.100s' (CameraParameterFile of the view file %.100s): %s.",
                      p_Inp->CameraParameterFile, p_Inp->ThreeDVConfigFile, std::strerror(errno));
        }
      }
      // The first ViewId line has been consumed but not evaluated, so the position goes back for
      // read_3dv_view_sections to read it as the start of a section.
      std::fseek(file, line_start, SEEK_SET);
      read_3dv_view_sections(p_Inp, file, camera_file, is_depth, opener);
      if (camera_file) std::fclose(camera_file);
      std::fclose(file);
      return;
    }
  }
}

}  // namespace quill::pack
