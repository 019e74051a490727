#include "CheckOptions.h"

#include "CheckReport.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/ShellParameters.h"

// "GUID=FILE"; FILE points into Text.
static BOOLEAN ParseVolumeFile(CONST CHAR16 *Text, VOLUME_FILE *File) {
  CHAR16 Guid[37];
  for (UINTN Index = 0; Index < 36; Index++) {
    if (Text[Index] == 0) {
      return FALSE;
    }
    Guid[Index] = Text[Index];
  }
  Guid[36] = 0;
  if (Text[36] != u'=' || Text[37] == 0 || !AppParseGuid16(Guid, &File->Name)) {
    return FALSE;
  }
  File->DiskFile = &Text[37];
  return TRUE;
}

// "NAME=RVA".
static BOOLEAN ParseModuleVariable(CONST CHAR16 *Text, MODULE_VARIABLE *Variable) {
  UINTN Equals = 0;
  while (Text[Equals] != 0 && Text[Equals] != u'=' && Equals + 1 < MODULE_VARIABLE_NAME_LENGTH) {
    Variable->Name[Equals] = Text[Equals];
    Equals++;
  }
  Variable->Name[Equals] = 0;
  UINT64 Rva = 0;
  if (Equals == 0 || Text[Equals] != u'=' || !AppParseNumber16(&Text[Equals + 1], &Rva) || Rva > 0xFFFFFFFFULL) {
    return FALSE;
  }
  Variable->Rva = (UINT32)Rva;
  return TRUE;
}

#define MAX_ARGUMENTS 64
#define MAX_LOAD_OPTION_CHARS 1024

typedef struct {
  UINTN Argc;
  CHAR16 **Argv;
} ARGUMENTS;

// The shell's parameters, or else the load options split at spaces (the
// first word the image's own name, as the shell gives it).
static EFI_STATUS GetArguments(OUT ARGUMENTS *Parameters) {
  static CHAR16 Text[MAX_LOAD_OPTION_CHARS + 1];
  static CHAR16 *Words[MAX_ARGUMENTS];
  EFI_SHELL_PARAMETERS_PROTOCOL *Shell = NULL;
  EFI_STATUS Status =
      AppBootServices->HandleProtocol(AppImageHandle, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, (VOID **)&Shell);
  if (!EFI_ERROR(Status)) {
    Parameters->Argc = Shell->Argc;
    Parameters->Argv = Shell->Argv;
    return EFI_SUCCESS;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Self = NULL;
  Status = AppBootServices->HandleProtocol(AppImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Self);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Chars = Self->LoadOptionsSize / sizeof(CHAR16);
  if (Self->LoadOptions == NULL || Chars == 0 || Chars > MAX_LOAD_OPTION_CHARS) {
    return EFI_NOT_FOUND;
  }
  memcpy(Text, Self->LoadOptions, Chars * sizeof(CHAR16));
  Text[Chars] = 0;
  UINTN Count = 0;
  for (UINTN Index = 0; Index < Chars && Text[Index] != 0;) {
    if (Text[Index] == u' ') {
      Text[Index++] = 0;
      continue;
    }
    if (Count == MAX_ARGUMENTS) {
      return EFI_BUFFER_TOO_SMALL;
    }
    Words[Count++] = &Text[Index];
    while (Index < Chars && Text[Index] != 0 && Text[Index] != u' ') {
      Index++;
    }
  }
  Parameters->Argc = Count;
  Parameters->Argv = Words;
  return EFI_SUCCESS;
}

extern "C" BOOLEAN ParseOptions(OUT CHECK_OPTIONS *Options) {
  memset(Options, 0, sizeof(*Options));
  ARGUMENTS Arguments;
  ARGUMENTS *Parameters = &Arguments;
  EFI_STATUS Status = GetArguments(Parameters);
  if (EFI_ERROR(Status)) {
    Report(FALSE, "arguments");
    DetailStatus("neither shell parameters nor load options on the image handle:", Status);
    EndReport();
    return FALSE;
  }
  CONST CHAR8 *Problem = NULL;
  for (UINTN Index = 1; Index < Parameters->Argc && Problem == NULL; Index++) {
    CONST CHAR16 *Name = Parameters->Argv[Index];
    CONST CHAR16 *Value = (Index + 1 < Parameters->Argc) ? Parameters->Argv[Index + 1] : NULL;
    if (AppStrEqualNoCase16(Name, u"-no-video-table")) {
      Options->ExpectNoVideoTable = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-locked")) {
      Options->LockedBeforeLoad = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-communicate-buffers")) {
      Options->TryCommunicateBuffers = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-lock-double")) {
      Options->LockDouble = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-smm-loads")) {
      Options->SmmLoads = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-refused")) {
      Options->Refused = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-secure-boot")) {
      Options->SecureBoot = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-no-hob-list")) {
      Options->NoHobList = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-no-pcd")) {
      Options->NoPcd = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-record-calls")) {
      Options->RecordCalls = TRUE;
      continue;
    }
    if (Value == NULL) {
      Problem = "an option without its value";
      break;
    }
    Index++;
    if (AppStrEqualNoCase16(Name, u"-driver-on-disk")) {
      Options->DriverOnDisk = Value;
    } else if (AppStrEqualNoCase16(Name, u"-load-status")) {
      Options->HaveLoadStatus = AppParseNumber16(Value, &Options->LoadStatus);
      if (!Options->HaveLoadStatus) {
        Problem = "-load-status is not a number";
      }
    } else if (AppStrEqualNoCase16(Name, u"-volume")) {
      Options->VolumeFile = Value;
    } else if (AppStrEqualNoCase16(Name, u"-driver-in-volume")) {
      Options->HaveDriverFileName = AppParseGuid16(Value, &Options->DriverFileName);
      if (!Options->HaveDriverFileName) {
        Problem = "-driver-in-volume is not a GUID";
      }
    } else if (AppStrEqualNoCase16(Name, u"-built-in")) {
      Options->BuiltIn = TRUE;
      Options->HaveDriverFileName = AppParseGuid16(Value, &Options->DriverFileName);
      if (!Options->HaveDriverFileName) {
        Problem = "-built-in is not a GUID";
      }
    } else if (AppStrEqualNoCase16(Name, u"-driver-file-type")) {
      Options->HaveDriverFileType = AppParseNumber16(Value, &Options->DriverFileType);
      if (!Options->HaveDriverFileType) {
        Problem = "-driver-file-type is not a number";
      }
    } else if (AppStrEqualNoCase16(Name, u"-volume-file")) {
      if (Options->VolumeFileCount == MAX_VOLUME_FILES ||
          !ParseVolumeFile(Value, &Options->VolumeFiles[Options->VolumeFileCount])) {
        Problem = "-volume-file is not GUID=FILE, or too many of them";
      } else {
        Options->VolumeFileCount++;
      }
    } else if (AppStrEqualNoCase16(Name, u"-module-variable")) {
      if (Options->VariableCount == MAX_MODULE_VARIABLES ||
          !ParseModuleVariable(Value, &Options->Variables[Options->VariableCount])) {
        Problem = "-module-variable is not NAME=RVA, or too many of them";
      } else {
        Options->VariableCount++;
      }
    } else if (AppStrEqualNoCase16(Name, u"-volume-name")) {
      Options->HaveVolumeName = AppParseGuid16(Value, &Options->VolumeName);
      if (!Options->HaveVolumeName) {
        Problem = "-volume-name is not a GUID";
      }
    } else if (AppStrEqualNoCase16(Name, u"-video-table")) {
      Options->VideoTableFile = Value;
    } else if (AppStrEqualNoCase16(Name, u"-registry")) {
      Options->Registry = TRUE;
      Options->RegistryFirst = AppStrEqualNoCase16(Value, u"first");
      if (!Options->RegistryFirst && !AppStrEqualNoCase16(Value, u"late")) {
        Problem = "-registry is neither first nor late";
      }
    } else if (AppStrEqualNoCase16(Name, u"-boot-services-driver")) {
      Options->BootServicesDriver = Value;
    } else if (AppStrEqualNoCase16(Name, u"-runtime-driver")) {
      Options->RuntimeDriver = Value;
    } else if (AppStrEqualNoCase16(Name, u"-lockbox")) {
      Options->PlayLock = TRUE;
      if (AppStrEqualNoCase16(Value, u"stand-in")) {
        Options->LockBox = LockBoxStandIn;
      } else if (AppStrEqualNoCase16(Value, u"real")) {
        Options->LockBox = LockBoxReal;
      } else {
        Problem = "-lockbox is neither stand-in nor real";
      }
    } else {
      Problem = "an unknown option";
    }
  }
  if (Problem == NULL && Options->Registry) {
    if (Options->BootServicesDriver == NULL || Options->RuntimeDriver == NULL) {
      Problem = "-registry needs -boot-services-driver and -runtime-driver";
    }
  } else if (Problem == NULL &&
             (Options->DriverOnDisk != NULL) + (Options->VolumeFile != NULL) + (Options->BuiltIn ? 1 : 0) != 1) {
    Problem = "need exactly one of -driver-on-disk, -volume and -built-in";
  }
  if (Problem == NULL && Options->BuiltIn != Options->HaveDriverFileType) {
    Problem = "-built-in and -driver-file-type go together";
  }
  if (Problem == NULL && Options->VolumeFile != NULL && !Options->HaveDriverFileName) {
    Problem = "-volume needs -driver-in-volume";
  }
  if (Problem == NULL && Options->VolumeFile == NULL && Options->HaveVolumeName) {
    Problem = "-volume-name needs -volume";
  }
  if (Problem == NULL && Options->VolumeFile == NULL && !Options->BuiltIn && Options->VolumeFileCount > 0) {
    Problem = "-volume-file needs -volume or -built-in";
  }
  if (Problem == NULL && Options->LockDouble && !Options->BuiltIn) {
    Problem = "-lock-double needs -built-in";
  }
  if (Problem == NULL && Options->SmmLoads && !Options->LockDouble) {
    Problem = "-smm-loads needs -lock-double";
  }
  if (Problem == NULL && Options->VariableCount > 0 && !Options->SmmLoads) {
    Problem = "-module-variable needs -smm-loads";
  }
  if (Problem == NULL && Options->PlayLock && (Options->VolumeFile == NULL || Options->LockedBeforeLoad)) {
    Problem = "-lockbox needs -volume, and a platform that has not locked yet";
  }
  if (Problem == NULL && Options->RecordCalls && Options->DriverOnDisk == NULL) {
    Problem = "-record-calls needs -driver-on-disk";
  }
  if (Problem == NULL && Options->Refused && (Options->DriverOnDisk == NULL || !Options->HaveLoadStatus)) {
    Problem = "-refused needs -driver-on-disk and -load-status";
  }
  if (Problem == NULL && !Options->Registry && !Options->Refused &&
      (Options->VideoTableFile == NULL) == !Options->ExpectNoVideoTable) {
    Problem = "need exactly one of -video-table and -no-video-table";
  }
  Report(Problem == NULL, "arguments");
  for (UINTN Index = 1; Index < Parameters->Argc; Index++) {
    AppSerialWrite(" ");
    AppSerialWrite16(Parameters->Argv[Index]);
  }
  if (Problem != NULL) {
    Detail("--");
    Detail(Problem);
  }
  EndReport();
  return (BOOLEAN)(Problem == NULL);
}
