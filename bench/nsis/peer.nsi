; The NSIS peer: the fixture as a silent self-extracting package made the way a user of NSIS
; would make one to run an application at once. Solid LZMA over the whole tree, unpacked into
; the package's own temporary folder, the starter run and waited for, the files removed and its
; exit code handed back.
;   makensis -DAPP=DIR -DSTARTER=EXE -DOUTPUT=FILE peer.nsi
; STARTER is copied in beside the application's files as starter.exe and started from there.

Unicode true
Target amd64-unicode
Name "Tarvolinde"
OutFile "${OUTPUT}"
SilentInstall silent
RequestExecutionLevel user
SetCompressor /SOLID lzma

Section
  InitPluginsDir
  SetOutPath "$PLUGINSDIR\app"
  File /r "${APP}/*"
  File "/oname=starter.exe" "${STARTER}"
  ExecWait '"$PLUGINSDIR\app\starter.exe"' $0
  ; Out of the folder first: Windows does not remove a folder that is a process's current one.
  SetOutPath "$TEMP"
  RMDir /r "$PLUGINSDIR\app"
  SetErrorLevel $0
SectionEnd
