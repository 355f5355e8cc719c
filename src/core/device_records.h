// Device value and event records kept with the ledger: fixed-value
// descriptions, internal fixed values, control words, directory entries,
// transient events and their waveform file groups.
//
// The four device records are laid out byte for byte as a terminal sends
// them. A reply body is copied into the record as it arrives (big-endian)
// and then turned into host order in place with to_host_order(); from then
// on the record lives in that form in the ledger and in the vectors handed
// to the reply builders. Text members are fixed-width fields, read up to the
// first NUL within the field (record_text()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#pragma pack(push, 1)

// One fixed-value description of a monitoring point (reply code 0xA1).
struct DZ_TAB_STRUCT {
  int16_t LN_Num = 0;        // LN number
  int16_t DZ_Num = 0;        // fixed-value number
  char DZ_Name[66] = {};     // name
  int16_t DZ_Type = 0;       // value type
  float DZ_Min = 0;          // minimum
  float DZ_Max = 0;          // maximum
  float DZ_Default = 0;      // default
  char DZ_UNIT[10] = {};     // unit
  int16_t reserved = 0;      // meaning unknown, never read
};

// One internal fixed-value description of a terminal (reply code 0xA4 while
// reading the internal fixed-value descriptions).
struct NameFixValue {
  uint8_t reserved0 = 0;     // meaning unknown, never read
  char name[20] = {};
  uint8_t reserved1 = 0;     // meaning unknown, never read
  uint16_t value_type = 0;
  uint16_t min_value = 0;
  uint16_t max_value = 0;
  uint16_t default_value = 0;
  char unit[4] = {};
};

// One control word of a terminal (reply code 0xA4 while reading the control
// words).
struct DZ_kzz_bit {
  char name[40] = {};
  int8_t enable = 0;         // shown as a signed number: 0xFF is -1
};

// One directory entry of a file listing (reply code 0x82).
struct tag_dir_info {
  uint32_t kind = 0;         // 0 a directory, any other value a file
  char name[64] = {};
  uint32_t size = 0;
};

#pragma pack(pop)

static_assert(sizeof(DZ_TAB_STRUCT) == 96, "wire size of a fixed-value description");
static_assert(offsetof(DZ_TAB_STRUCT, DZ_Name) == 4);
static_assert(offsetof(DZ_TAB_STRUCT, DZ_Type) == 70);
static_assert(offsetof(DZ_TAB_STRUCT, DZ_Min) == 72);
static_assert(offsetof(DZ_TAB_STRUCT, DZ_Default) == 80);
static_assert(offsetof(DZ_TAB_STRUCT, DZ_UNIT) == 84);
static_assert(sizeof(NameFixValue) == 34, "wire size of an internal fixed-value description");
static_assert(offsetof(NameFixValue, name) == 1);
static_assert(offsetof(NameFixValue, value_type) == 22);
static_assert(offsetof(NameFixValue, default_value) == 28);
static_assert(offsetof(NameFixValue, unit) == 30);
static_assert(sizeof(DZ_kzz_bit) == 41, "wire size of a control word");
static_assert(offsetof(DZ_kzz_bit, enable) == 40);
static_assert(sizeof(tag_dir_info) == 72, "wire size of a directory entry");
static_assert(offsetof(tag_dir_info, name) == 4);
static_assert(offsetof(tag_dir_info, size) == 68);

// One recorded transient event of a monitoring point.
struct qvvr_data {
  bool used = false;         // entry in use
  int type = 0;              // event type code ("eventType")
  uint64_t time = 0;         // event time, ms since the epoch
  double per = 0;            // duration in seconds ("duration")
  double amp = 0;            // characteristic amplitude ("amplitude")
  int phase = 0;             // phase code ("phase")
};

// One group of COMTRADE files of one event at one monitoring point.
struct qvvr_file {
  bool used = false;         // group in use; only groups in use are aged
  int tcount = 0;            // ageing passes since made or since the last file
  bool downloaded = false;   // every expected file has been received
  bool paired = false;       // the .cfg trigger time matched a recorded event
  std::list<std::string> file_name;      // expected base names, as announced
  std::list<std::string> file_download;  // local paths received, in arrival order
  uint64_t id = 0;                       // names the group while no lock is held
  std::string record;                    // its file across a restart (empty: none yet)
  int64_t trigger_ms = 0;                // of its first .cfg file (0: none read; -1: it names none)
  int64_t bytes = 0;                     // its received files against the budget of waiting uploads
  // Once paired: the event it pairs with, at the point whose number the
  // report carries, and its upload, tried again with a back-off until it
  // succeeds (monotonic ms; 0 = no attempt failed yet).
  qvvr_data event;
  int report_cpu = 0;
  int upload_failures = 0;
  bool uploading = false;                // an attempt is under way (no lock held)
  uint64_t next_upload_ms = 0;
  int64_t paired_wall_ms = 0;            // when it paired (wall clock: it outlives a restart)
};

// Text of a fixed-width field: up to the first NUL, or the whole field.
std::string record_text(const char* field, size_t width);
template <size_t N>
std::string record_text(const char (&field)[N]) {
  return record_text(field, N);
}

// Turn a record copied from the wire (big-endian numbers) into host order.
void to_host_order(DZ_TAB_STRUCT& rec);
void to_host_order(NameFixValue& rec);
void to_host_order(DZ_kzz_bit& rec);
void to_host_order(tag_dir_info& rec);
