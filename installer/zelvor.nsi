; The Windows installer: zelvor.exe with the files it reads from its own folder, a Start-menu entry, the
; self-test and the Apple set-up hook, and an uninstaller. Built by scripts/build-windows.sh:
;   makensis -DSTAGE=<folder with zelvor.exe, ui.html, places.json> -DOUT=<zelvor-setup.exe> zelvor.nsi
; Switches besides NSIS's own (/S silent, /D=folder): /NOPREREQS skips the Apple set-up hook (it downloads
; from Apple), for checks on machines without Internet access.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
!include x64.nsh
${UnStrStr}

!define NAME "Zelvor"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zelvor"
!define APPLE_MARKER "Zelvor\apple-installed.json"

Name "${NAME}"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\${NAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

; The machine-wide folder of the administrator's tasks (their log, Apple's package while it installs, the
; record of what they installed): administrators and the system may change it, users may only read it. The
; program uses it only when it finds it so. A link or junction someone put at its name is removed itself,
; never followed; what is inside goes to the administrators.
Function MakeAdminFolder
  System::Call 'kernel32::GetFileAttributesW(w "$APPDATA\Zelvor") i .r0'
  ${If} $0 <> -1
    IntOp $1 $0 & 0x400
    ${If} $1 <> 0
      System::Call 'kernel32::RemoveDirectoryW(w "$APPDATA\Zelvor")'
      System::Call 'kernel32::DeleteFileW(w "$APPDATA\Zelvor")'
    ${EndIf}
  ${EndIf}
  CreateDirectory "$APPDATA\Zelvor"
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$APPDATA\Zelvor" /setowner *S-1-5-32-544 /T /C /L /Q'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$APPDATA\Zelvor" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /L /Q'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Could not limit $APPDATA\Zelvor to administrators (code $0); Zelvor's administrator tasks will not use it."
  ${EndIf}
FunctionEnd

; --- A running Zelvor and the files it holds -------------------------------------------------------------
; A running zelvor.exe cannot be replaced or removed. The user's running instance is asked to quit first (the
; program's "--quit-running", which uses the page's Quit: the phones get their real location back), and a
; file that still cannot be replaced or removed ends the run with a message and exit code 3: never a success
; that kept the old program or left it behind.

!macro REMOVE_FILE_FUNCTION un
; Deletes the file $R9, trying again for 10 s while a program that was just asked to quit ends. The error flag
; is set when the file is still there.
Function ${un}RemoveFile
  StrCpy $R8 0
  ${Do}
    Delete "$R9"
    ${IfNot} ${FileExists} "$R9"
      ClearErrors
      Return
    ${EndIf}
    IntOp $R8 $R8 + 1
    ${If} $R8 > 40
      SetErrors
      Return
    ${EndIf}
    Sleep 250
  ${Loop}
FunctionEnd

; Ends the run: the file $R9 is in use.
Function ${un}FailInUse
  DetailPrint "$R9 is in use and cannot be replaced or removed."
  MessageBox MB_ICONSTOP "$R9 is in use and cannot be replaced or removed. Quit Zelvor, then run this again." /SD IDOK
  SetErrorLevel 3
  Abort
FunctionEnd
!macroend
!insertmacro REMOVE_FILE_FUNCTION ""
!insertmacro REMOVE_FILE_FUNCTION "un."

; Asks the user's running Zelvor to quit, through a copy of the program in the installer's own temporary
; folder (removed at the end), so that the copy holds none of the files to be replaced.
Function QuitRunning
  InitPluginsDir
  File "/oname=$PLUGINSDIR\zelvor-quit.exe" "${STAGE}\zelvor.exe"
  nsExec::ExecToLog '"$PLUGINSDIR\zelvor-quit.exe" --quit-running'
  Pop $0
  Delete "$PLUGINSDIR\zelvor-quit.exe"
FunctionEnd

Function un.QuitRunning
  InitPluginsDir
  ${If} ${FileExists} "$INSTDIR\zelvor.exe"
    CopyFiles /SILENT "$INSTDIR\zelvor.exe" "$PLUGINSDIR\zelvor-quit.exe"
    nsExec::ExecToLog '"$PLUGINSDIR\zelvor-quit.exe" --quit-running'
    Pop $0
    Delete "$PLUGINSDIR\zelvor-quit.exe"
  ${EndIf}
FunctionEnd

; One file of the program, written for sure: the old one is removed first.
!macro REPLACE_FILE NAME
  StrCpy $R9 "$INSTDIR\${NAME}"
  Call RemoveFile
  ${If} ${Errors}
    Call FailInUse
  ${EndIf}
  ClearErrors
  File "${STAGE}\${NAME}"
  ${If} ${Errors}
    Call FailInUse
  ${EndIf}
!macroend

; After a refused self-test: what this run wrote goes again, and with it the entries that would name it.
Function RemoveCopied
  Delete "$INSTDIR\zelvor.exe"
  Delete "$INSTDIR\ui.html"
  Delete "$INSTDIR\places.json"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${NAME}\${NAME}.lnk"
  Delete "$SMPROGRAMS\${NAME}\Uninstall ${NAME}.lnk"
  RMDir "$SMPROGRAMS\${NAME}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
FunctionEnd

; The installed size in KiB for Apps & features.
Function WriteEstimatedSize
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
FunctionEnd

Section "Zelvor"
  SetOutPath "$INSTDIR"
  Call QuitRunning
  !insertmacro REPLACE_FILE "zelvor.exe"
  !insertmacro REPLACE_FILE "ui.html"
  !insertmacro REPLACE_FILE "places.json"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The program proves that its parts load and that its page and place list are in place.
  DetailPrint "Checking the installed program"
  nsExec::ExecToLog '"$INSTDIR\zelvor.exe" --selftest'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_ICONSTOP "Zelvor's self-test failed (code $0). The installation is incomplete." /SD IDOK
    SetOutPath "$TEMP"
    Call RemoveCopied
    SetErrorLevel 2
    Abort
  ${EndIf}

  Call MakeAdminFolder

  ; Apple's device service for iPhones over USB. A failure is not fatal: the page's
  ; Install button tries again later.
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/NOPREREQS" $2
  ${If} ${Errors}
    DetailPrint "Setting up Apple's components"
    nsExec::ExecToLog '"$INSTDIR\zelvor.exe" --setup-prereqs'
    Pop $0
    ${If} $0 != 0
      DetailPrint "Apple's device service is not running yet; Zelvor's Install button can set it up later."
    ${EndIf}
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\${NAME}"
  CreateShortcut "$SMPROGRAMS\${NAME}\${NAME}.lnk" "$INSTDIR\zelvor.exe"
  CreateShortcut "$SMPROGRAMS\${NAME}\Uninstall ${NAME}.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\zelvor.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  Call WriteEstimatedSize
SectionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

; Removes the product whose uninstall entry has the display name $R0 (an MSI package: its key is the
; product code). $R1 is set to 1 when one was found.
Function un.RemoveProduct
  StrCpy $R1 0
  StrCpy $R2 0
  ${Do}
    EnumRegKey $R3 HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall" $R2
    ${If} $R3 == ""
      ${Break}
    ${EndIf}
    ReadRegStr $R4 HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\$R3" "DisplayName"
    StrCpy $R5 $R3 1
    ${If} $R4 == $R0
    ${AndIf} $R5 == "{"
      DetailPrint "Removing $R0"
      ExecWait '"$SYSDIR\msiexec.exe" /x $R3 /qn /norestart' $R6
      StrCpy $R1 1
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 + 1
  ${Loop}
FunctionEnd

Section "Uninstall"
  ; First the running program: while it cannot go, nothing else goes either.
  Call un.QuitRunning
  StrCpy $R9 "$INSTDIR\zelvor.exe"
  Call un.RemoveFile
  ${If} ${Errors}
    Call un.FailInUse
  ${EndIf}

  ; Apple's parts only when Zelvor installed them itself (its marker file says so), and only if the user
  ; agrees: other programs (iTunes, the Apple Devices app) may use them too. Silent uninstalls keep them.
  StrCpy $3 ""
  StrCpy $4 ""
  ClearErrors
  FileOpen $0 "$APPDATA\${APPLE_MARKER}" r
  ${IfNot} ${Errors}
    FileRead $0 $1
    FileClose $0
    ${UnStrStr} $3 $1 '"amds": true'
    ${UnStrStr} $4 $1 '"bonjour": true'
  ${EndIf}
  StrCpy $5 ""
  ${If} $3 != ""
    StrCpy $5 "Apple Mobile Device Support"
  ${EndIf}
  ${If} $4 != ""
    ${If} $5 != ""
      StrCpy $5 "$5 and Bonjour"
    ${Else}
      StrCpy $5 "Bonjour"
    ${EndIf}
  ${EndIf}
  ${If} $5 != ""
    MessageBox MB_YESNO|MB_ICONQUESTION "Zelvor installed $5 for iPhones. Remove it too? Choose No if iTunes or the Apple Devices app should keep working." /SD IDNO IDNO keep_apple
    ${If} $3 != ""
      StrCpy $R0 "Apple Mobile Device Support"
      Call un.RemoveProduct
    ${EndIf}
    ${If} $4 != ""
      StrCpy $R0 "Bonjour"
      Call un.RemoveProduct
    ${EndIf}
    Delete "$APPDATA\${APPLE_MARKER}"
    RMDir "$APPDATA\Zelvor"
  keep_apple:
  ${EndIf}

  Delete "$SMPROGRAMS\${NAME}\${NAME}.lnk"
  Delete "$SMPROGRAMS\${NAME}\Uninstall ${NAME}.lnk"
  RMDir "$SMPROGRAMS\${NAME}"
  Delete "$INSTDIR\zelvor.exe"
  Delete "$INSTDIR\ui.html"
  Delete "$INSTDIR\places.json"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
