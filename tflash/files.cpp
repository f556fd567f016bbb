// File access of the shell flash utility through the Simple File System of
// the device it was loaded from.
#include "tflash/files.h"

namespace {

const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
const EFI_GUID kSimpleFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
const EFI_GUID kFileInfoGuid = EFI_FILE_INFO_GUID;

constexpr UINTN kInfoBytes = 1104;         // EFI_FILE_INFO with a name of up to 511 characters
constexpr UINTN kChunkBytes = 0x100000;    // some FAT drivers take no bigger transfers
constexpr UINTN kMaxPathNodeBytes = 1024;  // bound on one device path node we read
constexpr CHAR16 kTempSuffix[] = u".TMP";

UINTN Length(const CHAR16 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) Count++;
  return Count;
}

BOOLEAN Append(CHAR16 *Out, UINTN Capacity, const CHAR16 *Text) {
  UINTN Used = Length(Out);
  UINTN Add = Length(Text);
  if (Used + Add >= Capacity) return FALSE;
  for (UINTN Index = 0; Index <= Add; Index++) Out[Used + Index] = Text[Index];
  return TRUE;
}

// The directory part of the file path nodes of the image's device path,
// ending with '\'; "\" when the path names none.
VOID ImageDirectory(const EFI_DEVICE_PATH_PROTOCOL *Node, CHAR16 *Directory) {
  Directory[0] = 0;
  for (UINTN Guard = 0; Node != nullptr && Node->Type != END_DEVICE_PATH_TYPE && Guard < 64; Guard++) {
    UINTN NodeLength = Node->Length[0] | (UINTN)Node->Length[1] << 8;
    if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) || NodeLength > kMaxPathNodeBytes) break;
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
      // The name is not necessarily aligned inside the node: copy it by bytes.
      const UINT8 *Bytes = (const UINT8 *)(Node + 1);
      UINTN Chars = (NodeLength - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
      UINTN Used = Length(Directory);
      if (Used != 0 && Directory[Used - 1] != '\\') Append(Directory, TFLASH_PATH_CHARS, u"\\");
      for (UINTN Index = 0; Index < Chars; Index++) {
        CHAR16 C = (CHAR16)(Bytes[2 * Index] | Bytes[2 * Index + 1] << 8);
        if (C == 0) break;
        CHAR16 Piece[2] = {C, 0};
        if (!Append(Directory, TFLASH_PATH_CHARS, Piece)) break;
      }
    }
    Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + NodeLength);
  }
  // Keep everything up to the last '\'; the rest is the image's own name.
  UINTN Cut = 0;
  for (UINTN Index = 0; Directory[Index] != 0; Index++)
    if (Directory[Index] == '\\') Cut = Index + 1;
  Directory[Cut] = 0;
  if (Directory[0] != '\\') {
    Directory[0] = '\\';
    Directory[1] = 0;
  }
}

// The path of Name on the volume: a volume prefix ("fs0:") is dropped, a
// name without a leading '\' lies in the utility's directory.
BOOLEAN BuildPath(const TFLASH_VOLUME *Volume, const CHAR16 *Name, const CHAR16 *Suffix, CHAR16 *Path) {
  for (const CHAR16 *C = Name; *C != 0; C++)
    if (*C == ':') Name = C + 1;
  Path[0] = 0;
  if (*Name == 0) return FALSE;
  if (*Name != '\\' && !Append(Path, TFLASH_PATH_CHARS, Volume->Directory)) return FALSE;
  return Append(Path, TFLASH_PATH_CHARS, Name) && Append(Path, TFLASH_PATH_CHARS, Suffix);
}

VOID DeleteIfPresent(EFI_FILE_PROTOCOL *Root, const CHAR16 *Path) {
  EFI_FILE_PROTOCOL *File = nullptr;
  if (!EFI_ERROR(Root->Open(Root, &File, Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) File->Delete(File);
}

EFI_STATUS WriteAll(EFI_FILE_PROTOCOL *File, const UINT8 *Data, UINT32 Size) {
  for (UINT32 Done = 0; Done < Size;) {
    UINTN Chunk = Size - Done < kChunkBytes ? Size - Done : kChunkBytes;
    UINTN Written = Chunk;
    EFI_STATUS Status = File->Write(File, &Written, (VOID *)(Data + Done));
    if (EFI_ERROR(Status)) return Status;
    if (Written != Chunk) return EFI_VOLUME_FULL;
    Done += (UINT32)Chunk;
  }
  return File->Flush(File);
}

// Gives the open file the last component of Path as its name.
EFI_STATUS Rename(EFI_BOOT_SERVICES *BS, EFI_FILE_PROTOCOL *File, const CHAR16 *Path) {
  const CHAR16 *Base = Path;
  for (const CHAR16 *C = Path; *C != 0; C++)
    if (*C == '\\') Base = C + 1;
  UINTN BaseChars = Length(Base);
  UINTN InfoSize = kInfoBytes;
  EFI_FILE_INFO *Info = nullptr;
  EFI_STATUS Status = BS->AllocatePool(EfiBootServicesData, kInfoBytes, (VOID **)&Info);
  if (EFI_ERROR(Status)) return Status;
  Status = File->GetInfo(File, &kFileInfoGuid, &InfoSize, Info);
  UINTN NewSize = offsetof(EFI_FILE_INFO, FileName) + (BaseChars + 1) * sizeof(CHAR16);
  if (!EFI_ERROR(Status) && NewSize > kInfoBytes) Status = EFI_BAD_BUFFER_SIZE;
  if (!EFI_ERROR(Status)) {
    for (UINTN Index = 0; Index <= BaseChars; Index++) Info->FileName[Index] = Base[Index];
    Info->Size = NewSize;
    Status = File->SetInfo(File, &kFileInfoGuid, NewSize, Info);
  }
  BS->FreePool(Info);
  return Status;
}

}  // namespace

extern "C" {

EFI_STATUS TflashOpenVolume(EFI_BOOT_SERVICES *BS, EFI_HANDLE ImageHandle, TFLASH_VOLUME *Volume) {
  Volume->Root = nullptr;
  Volume->Directory[0] = '\\';
  Volume->Directory[1] = 0;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = BS->HandleProtocol(ImageHandle, &kLoadedImageGuid, (VOID **)&Image);
  if (EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  Status = BS->HandleProtocol(Image->DeviceHandle, &kSimpleFileSystemGuid, (VOID **)&FileSystem);
  if (EFI_ERROR(Status)) return Status;
  Status = FileSystem->OpenVolume(FileSystem, &Volume->Root);
  if (EFI_ERROR(Status)) {
    Volume->Root = nullptr;
    return Status;
  }
  ImageDirectory(Image->FilePath, Volume->Directory);
  return EFI_SUCCESS;
}

VOID TflashCloseVolume(TFLASH_VOLUME *Volume) {
  if (Volume->Root != nullptr) Volume->Root->Close(Volume->Root);
  Volume->Root = nullptr;
}

UINT8 *TflashAllocateBuffer(EFI_BOOT_SERVICES *BS, UINT32 Size) {
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  if (EFI_ERROR(BS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, EFI_SIZE_TO_PAGES(Size), &Address)))
    return nullptr;
  return (UINT8 *)(UINTN)Address;
}

VOID TflashFreeBuffer(EFI_BOOT_SERVICES *BS, UINT8 *Buffer, UINT32 Size) {
  if (Buffer != nullptr) BS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, EFI_SIZE_TO_PAGES(Size));
}

EFI_STATUS TflashReadFile(EFI_BOOT_SERVICES *BS, TFLASH_VOLUME *Volume, const CHAR16 *Name, UINT8 **Data,
                          UINT32 *Size) {
  *Data = nullptr;
  *Size = 0;
  CHAR16 Path[TFLASH_PATH_CHARS];
  if (Volume->Root == nullptr || !BuildPath(Volume, Name, u"", Path)) return EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Volume->Root->Open(Volume->Root, &File, Path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
  EFI_FILE_INFO *Info = nullptr;
  UINTN InfoSize = kInfoBytes;
  UINT64 FileSize = 0;
  Status = BS->AllocatePool(EfiBootServicesData, kInfoBytes, (VOID **)&Info);
  if (!EFI_ERROR(Status)) {
    Status = File->GetInfo(File, &kFileInfoGuid, &InfoSize, Info);
    if (!EFI_ERROR(Status) && (Info->Attribute & EFI_FILE_DIRECTORY) != 0) Status = EFI_NOT_FOUND;
    FileSize = Info->FileSize;
    BS->FreePool(Info);
  }
  if (!EFI_ERROR(Status) && (FileSize == 0 || FileSize > TFLASH_MAX_FILE_BYTES)) Status = EFI_BAD_BUFFER_SIZE;
  UINT8 *Buffer = nullptr;
  if (!EFI_ERROR(Status)) {
    Buffer = TflashAllocateBuffer(BS, (UINT32)FileSize);
    if (Buffer == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  // Read until the file's whole size is in; a read that brings nothing
  // before that means the medium gave out.
  for (UINT32 Done = 0; !EFI_ERROR(Status) && Done < FileSize;) {
    UINTN Chunk = FileSize - Done < kChunkBytes ? (UINTN)(FileSize - Done) : kChunkBytes;
    Status = File->Read(File, &Chunk, Buffer + Done);
    if (!EFI_ERROR(Status) && Chunk == 0) Status = EFI_DEVICE_ERROR;
    Done += (UINT32)Chunk;
  }
  File->Close(File);
  if (EFI_ERROR(Status)) {
    TflashFreeBuffer(BS, Buffer, (UINT32)FileSize);
    return Status;
  }
  *Data = Buffer;
  *Size = (UINT32)FileSize;
  return EFI_SUCCESS;
}

EFI_STATUS TflashWriteFile(EFI_BOOT_SERVICES *BS, TFLASH_VOLUME *Volume, const CHAR16 *Name, const UINT8 *Data,
                           UINT32 Size) {
  CHAR16 Path[TFLASH_PATH_CHARS], TempPath[TFLASH_PATH_CHARS];
  if (Volume->Root == nullptr || !BuildPath(Volume, Name, u"", Path) || !BuildPath(Volume, Name, kTempSuffix, TempPath))
    return EFI_INVALID_PARAMETER;
  EFI_FILE_PROTOCOL *Root = Volume->Root;
  // A temporary file left by an interrupted save would be written over
  // without being shortened: start from none.
  DeleteIfPresent(Root, TempPath);
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status =
      Root->Open(Root, &File, TempPath, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (EFI_ERROR(Status)) return Status;
  Status = WriteAll(File, Data, Size);
  if (!EFI_ERROR(Status)) {
    // The complete data replaces an older file of the name only now.
    DeleteIfPresent(Root, Path);
    Status = Rename(BS, File, Path);
  }
  if (EFI_ERROR(Status)) {
    File->Delete(File);
    return Status;
  }
  File->Close(File);
  return EFI_SUCCESS;
}

}  // extern "C"
