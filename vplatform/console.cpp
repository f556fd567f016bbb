// The console: text output captured with attribute changes, and text input
// from a scripted key queue.
#include "vplatform/internal.h"

namespace vp {
namespace {

// Every callback below ignores its protocol pointer and reaches the shared console state through
// this accessor.
Platform::Impl &P() { return Platform::Impl::Get(); }

const EFI_GUID kTextOutGuid = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
const EFI_GUID kTextInGuid = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
// Fixed 80x25 geometry; it bounds the tracked cursor and is the only size QueryMode reports.
constexpr INT32 kColumns = 80, kRows = 25;
constexpr INT32 kDefaultAttribute = 0x07;  // light grey on black

void SetCursor(SIMPLE_TEXT_OUTPUT_MODE &m, INT32 column, INT32 row) {
  m.CursorColumn = column;
  m.CursorRow = row;
}

// Records a kClear event and homes the cursor, but leaves console_text alone, so captured text
// still holds what was printed before the clear.
EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  P().console_events.push_back(ConsoleEvent{ConsoleEvent::kClear, {}, 0});
  SetCursor(P().con_mode, 0, 0);
  return EFI_SUCCESS;
}

// The attribute goes back to 0x07 without a kAttribute event; only the kClear event from
// ClearScreen marks the reset.
EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN) {
  P().con_mode.Attribute = kDefaultAttribute;
  return ClearScreen(self);
}

// The whole string is appended to console_text and logged as a single kText event before the
// cursor is advanced one character at a time.
EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *string) {
  if (string == nullptr) return EFI_INVALID_PARAMETER;
  auto &p = P();
  std::u16string piece(string);
  p.console_text += piece;
  p.console_events.push_back(ConsoleEvent{ConsoleEvent::kText, piece, 0});
  auto &m = p.con_mode;
  // CR goes to column 0, LF moves down one row and stops at row 24 with no scrolling, and
  // backspace moves left and stops at column 0. Any other character advances the column, and
  // reaching column 80 wraps to column 0 of the next row. For example, 80 printable characters
  // from (0,3) leave the cursor at (0,4).
  for (char16_t c : piece) {
    if (c == u'\r') {
      m.CursorColumn = 0;
    } else if (c == u'\n') {
      m.CursorRow = std::min(m.CursorRow + 1, kRows - 1);
    } else if (c == u'\b') {
      m.CursorColumn = std::max(m.CursorColumn - 1, 0);
    } else if (++m.CursorColumn == kColumns) {
      SetCursor(m, 0, std::min(m.CursorRow + 1, kRows - 1));
    }
  }
  return EFI_SUCCESS;
}

// Only a null pointer fails; no character is ever rejected.
EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *string) {
  return string ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows) {
  if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
  if (mode != 0) return EFI_UNSUPPORTED;
  *columns = kColumns;
  *rows = kRows;
  return EFI_SUCCESS;
}

// Mode 0, the only mode, is selected by clearing the screen.
EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode) {
  return mode == 0 ? ClearScreen(self) : EFI_UNSUPPORTED;
}

// The raw attribute is stored in the mode and also logged as a kAttribute event.
EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute) {
  if (attribute > 0x7F) return EFI_UNSUPPORTED;  // foreground 0-15, background 0-7
  P().con_mode.Attribute = static_cast<INT32>(attribute);
  P().console_events.push_back(ConsoleEvent{ConsoleEvent::kAttribute, {}, attribute});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN column, UINTN row) {
  if (column >= kColumns || row >= kRows) return EFI_UNSUPPORTED;
  SetCursor(P().con_mode, static_cast<INT32>(column), static_cast<INT32>(row));
  // The event packs the column above bit 16 and the row below it: column 5, row 2 gives 0x50002.
  P().console_events.push_back(ConsoleEvent{ConsoleEvent::kCursor, {}, column << 16 | row});
  return EFI_SUCCESS;
}

// Only the visibility flag changes; no event is recorded.
EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
  P().con_mode.CursorVisible = visible;
  return EFI_SUCCESS;
}

// Leaves the scripted key queue untouched.
EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

// Keys come oldest first from the queue filled by PushKey.
EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  auto &p = P();
  if (p.keys.empty()) {
    // Nobody is at the keyboard: a driver polling for a key that the test
    // did not script would spin forever.
    if (++p.empty_key_reads >= kKeyWaitLimit) {
      // After kKeyWaitLimit empty reads in a row, the counter restarts and the run ends as hung;
      // this call still returns EFI_NOT_READY.
      p.empty_key_reads = 0;
      p.EndRun(kRunHung);
    }
    return EFI_NOT_READY;
  }
  // A successful read restarts the count, so the limit covers only an unbroken stretch of empty
  // reads.
  p.empty_key_reads = 0;
  *key = p.keys.front();
  p.keys.pop_front();
  return EFI_SUCCESS;
}

VOID EFIAPI WaitForKeyNotify(EFI_EVENT, VOID *) {}

}  // namespace

// Mode record: MaxMode 1, current mode 0, attribute 0x07, cursor at (0,0) and visible.
void Platform::Impl::InitConsole() {
  con_mode = SIMPLE_TEXT_OUTPUT_MODE{1, 0, kDefaultAttribute, 0, 0, TRUE};
  // Positional initializer; the order must match the protocol's fields: Reset, OutputString,
  // TestString, QueryMode, SetMode, SetAttribute, ClearScreen, SetCursorPosition, EnableCursor,
  // Mode.
  con_out = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{TextReset,    OutputString, TestString,        QueryMode,    SetMode,
                                            SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &con_mode};
  con_in.Reset = InputReset;
  con_in.ReadKeyStroke = ReadKeyStroke;
  CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, nullptr, &con_in.WaitForKey);
  // Flags the key-wait event in the platform's event record.
  FindEvent(con_in.WaitForKey)->wait_for_key = true;
  // Both protocols share one handle, which also serves as the standard error handle, and StdErr
  // uses the same output protocol, so error text lands in the same capture.
  Install(&console_handle, &kTextOutGuid, &con_out);
  Install(&console_handle, &kTextInGuid, &con_in);
  st.ConsoleInHandle = st.ConsoleOutHandle = st.StandardErrorHandle = console_handle;
  st.ConIn = &con_in;
  st.ConOut = st.StdErr = &con_out;
}

std::u16string Platform::ConsoleText() const { return impl_->console_text; }

std::string Platform::ConsoleUtf8() const {
  std::string out;
  out.reserve(impl_->console_text.size());
  for (char16_t c : impl_->console_text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

const std::vector<ConsoleEvent> &Platform::ConsoleEvents() const { return impl_->console_events; }

// Only the captured text and events are cleared; the cursor, attribute and key queue stay as they
// are.
void Platform::ClearConsole() {
  impl_->console_text.clear();
  impl_->console_events.clear();
}

uintptr_t Platform::ConsoleAttribute() const { return static_cast<uintptr_t>(impl_->con_mode.Attribute); }

// Removes both protocols, nulls the console pointers and handles in the system table, and then
// calls UpdateSystemTable.
void Platform::RemoveConsole() {
  auto &p = *impl_;
  p.Uninstall(p.console_handle, &kTextOutGuid, &p.con_out);
  p.Uninstall(p.console_handle, &kTextInGuid, &p.con_in);
  p.st.ConIn = nullptr;
  p.st.ConOut = p.st.StdErr = nullptr;
  p.st.ConsoleInHandle = p.st.ConsoleOutHandle = p.st.StandardErrorHandle = nullptr;
  p.UpdateSystemTable();
}

// EFI_INPUT_KEY holds the scan code first and the character second. Pushing a key also restarts
// the empty-read count, so a driver that is already polling gets a full allowance again.
void Platform::PushKey(char16_t unicode, uint16_t scan_code) {
  impl_->keys.push_back(EFI_INPUT_KEY{scan_code, unicode});
  impl_->empty_key_reads = 0;
}

size_t Platform::PendingKeys() const { return impl_->keys.size(); }

}  // namespace vp
