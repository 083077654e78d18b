' Creates or replaces the desktop shortcut of this app folder. The shortcut starts the
' "Start <App>.exe" at the top of the folder, with the folder as working folder and that
' program's icon. Its name is the one the app's launcher looks for: the custom name saved in
' the app (install\assets\custom-name.txt) followed by the app's name, else the Shortcut
' setting of install\install.ini (or its Name), else the app's name.
'
' Double-click it to make the shortcut. With "/quiet" (how the app itself runs it) it shows
' no message. The exit code is 0 when the shortcut was saved, 1 otherwise.
Option Explicit

Dim fso, shell, quiet, folder, exe, appName, name, desktop, lnk, problem, i
Set fso = CreateObject("Scripting.FileSystemObject")
Set shell = CreateObject("WScript.Shell")

quiet = False
For i = 0 To WScript.Arguments.Count - 1
  If LCase(WScript.Arguments(i)) = "/quiet" Then quiet = True
Next

' Any error the script meets ends it through Finish: with "/quiet" no box of the script host
' either, and the exit code says it failed.
On Error Resume Next
Main
If Err.Number <> 0 Then Finish "The shortcut couldn't be made: " & Err.Description
WScript.Quit 0

Sub Main
  folder = fso.GetParentFolderName(WScript.ScriptFullName)
  exe = FindLauncher(folder)
  If exe = "" Then Finish "The app's program (""Start <app>.exe"") is missing from " & folder & "."
  appName = DisplayName(fso.GetFileName(exe))
  name = ShortcutName(folder, appName)

  desktop = shell.SpecialFolders("Desktop")
  If desktop = "" Then desktop = fso.BuildPath(shell.ExpandEnvironmentStrings("%USERPROFILE%"), "Desktop")
  lnk = fso.BuildPath(desktop, name & ".lnk")
  problem = SaveShortcut(lnk, exe, folder, name)
  If problem <> "" Then Finish "The shortcut " & lnk & " couldn't be saved: " & problem
  If Not quiet Then MsgBox "The shortcut """ & name & """ is on your Desktop now.", vbInformation, appName
End Sub

' Ends the script with a problem: a message unless quiet, exit code 1.
Sub Finish(text)
  On Error Resume Next
  If Not quiet Then MsgBox text, vbExclamation, "Create desktop shortcut"
  WScript.Quit 1
End Sub

' The path of "Start <App>.exe" at the top of the folder, or "".
Function FindLauncher(dir)
  Dim f
  FindLauncher = ""
  For Each f In fso.GetFolder(dir).Files
    If LCase(Left(f.Name, 6)) = "start " And LCase(Right(f.Name, 4)) = ".exe" And Len(f.Name) > 10 Then
      FindLauncher = f.Path
      Exit Function
    End If
  Next
End Function

' "Start OrvellaPlus.exe" -> "Orvella+": the program's camel name with "Plus" written "+".
Function DisplayName(exeName)
  Dim camel
  camel = Mid(exeName, 7, Len(exeName) - 10)
  If Len(camel) > 4 And Right(camel, 4) = "Plus" Then camel = Left(camel, Len(camel) - 4) & "+"
  DisplayName = camel
End Function

Function ShortcutName(dir, app)
  Dim custom, kept, ch, k, setName, setShortcut
  ShortcutName = ""
  custom = fso.BuildPath(dir, "install\assets\custom-name.txt")
  If fso.FileExists(custom) Then
    custom = TrimSpace(DropBom(ReadText(custom, True)))
    kept = ""
    For k = 1 To Len(custom)
      ch = Mid(custom, k, 1)
      If InStr(ControlChars() & "\/:*?""<>|", ch) = 0 Then kept = kept & ch
    Next
    If kept <> "" Then
      ShortcutName = kept & " " & app
      Exit Function
    End If
  End If
  setName = app
  setShortcut = app
  ReadSettings fso.BuildPath(dir, "install\install.ini"), setName, setShortcut
  If setShortcut <> "" Then ShortcutName = setShortcut Else ShortcutName = setName
End Function

' The Name and Shortcut values of install.ini (key=value lines; ";" and "#" begin comments;
' an empty value keeps the default; the last line of a key wins).
Sub ReadSettings(path, ByRef setName, ByRef setShortcut)
  Dim lines, line, eq, key, value
  If Not fso.FileExists(path) Then Exit Sub
  lines = Split(DropBom(ReadText(path, False)), vbLf)
  For Each line In lines
    line = TrimSpace(line)
    eq = InStr(line, "=")
    If line <> "" And Left(line, 1) <> ";" And Left(line, 1) <> "#" And eq > 1 Then
      key = LCase(TrimSpace(Left(line, eq - 1)))
      value = TrimSpace(Mid(line, eq + 1))
      If value <> "" Then
        If key = "name" Then setName = value
        If key = "shortcut" Then setShortcut = value
      End If
    End If
  Next
End Sub

Function ControlChars()
  Dim c
  ControlChars = ""
  For c = 0 To 31
    ControlChars = ControlChars & Chr(c)
  Next
End Function

Function TrimSpace(ByVal s)
  Dim spaces
  spaces = " " & vbTab & vbLf & Chr(11) & Chr(12) & vbCr
  Do While Len(s) > 0
    If InStr(spaces, Left(s, 1)) = 0 Then Exit Do
    s = Mid(s, 2)
  Loop
  Do While Len(s) > 0
    If InStr(spaces, Right(s, 1)) = 0 Then Exit Do
    s = Left(s, Len(s) - 1)
  Loop
  TrimSpace = s
End Function

' A text file as UTF-8, or with utf16 also as UTF-16LE when it starts with that byte-order
' mark or its second byte is zero. The encoding is told from the file's bytes, never from a
' read in the system's code page (where a byte such as 0xFE may begin a two-byte character).
Function ReadText(path, utf16)
  Dim b, f, ok
  ReadText = ""
  If fso.GetFile(path).Size = 0 Then Exit Function
  b = ReadBytes(path)
  If utf16 And UBound(b) >= 1 Then
    If (b(0) = 255 And b(1) = 254) Or (UBound(b) Mod 2 = 1 And b(1) = 0) Then
      Set f = fso.OpenTextFile(path, 1, False, -1)
      ReadText = f.ReadAll
      f.Close
      Exit Function
    End If
  End If
  ReadText = ReadUtf8Stream(path, ok)
  If Not ok Then ReadText = DecodeUtf8(b)
End Function

' The file's bytes (numbers 0 to 255), read without a code page through ADODB.Stream in
' binary mode, or where that is missing (as under Wine) through a read as UTF-16LE.
Function ReadBytes(path)
  Dim st, data, n, k, out, ok
  ok = False
  On Error Resume Next
  Set st = CreateObject("ADODB.Stream")
  st.Type = 1
  st.Open
  st.LoadFromFile path
  data = st.Read(-1)
  st.Close
  If Err.Number = 0 Then
    n = LenB(data)
    If Err.Number = 0 And n > 0 Then
      ReDim out(n - 1)
      For k = 1 To n
        out(k - 1) = AscB(MidB(data, k, 1))
      Next
      ok = (Err.Number = 0)
    End If
  End If
  Err.Clear
  On Error GoTo 0
  If ok Then
    ReadBytes = out
  Else
    ReadBytes = Utf16ReadBytes(path)
  End If
End Function

' The file's bytes from a read as UTF-16LE, which keeps every pair of bytes whatever the
' system's code page (a read in the code page loses a lead byte that no trail byte follows).
' The reader drops a leading byte-order mark, which is put back, and an odd last byte: a file
' of odd size is read from a copy with a zero byte appended.
Function Utf16ReadBytes(path)
  Dim size, from, copy, f, raw, units, k, n, out
  size = fso.GetFile(path).Size
  from = path
  copy = ""
  If size Mod 2 = 1 Then
    copy = fso.BuildPath(fso.GetSpecialFolder(2), fso.GetTempName)
    fso.CopyFile path, copy, True
    Set f = fso.OpenTextFile(copy, 8, False, 0)
    f.Write Chr(0)
    f.Close
    from = copy
  End If
  Set f = fso.OpenTextFile(from, 1, False, -1)
  raw = f.ReadAll
  f.Close
  If copy <> "" Then fso.DeleteFile copy, True
  units = CodeUnits(raw)
  ReDim out(size - 1)
  n = 0
  If 2 * Len(raw) < size + size Mod 2 Then
    out(0) = 255
    out(1) = 254
    n = 2
  End If
  For k = 0 To UBound(units)
    If n < size Then out(n) = units(k) And 255
    If n + 1 < size Then out(n + 1) = units(k) \ 256
    n = n + 2
  Next
  Utf16ReadBytes = out
End Function

' The UTF-16 code units of a string (numbers 0 to 65535): through AscW, or where the script
' host lacks it (as Wine's does) through JScript's charCodeAt.
Function CodeUnits(s)
  Dim k, out, ok, js
  If Len(s) = 0 Then
    CodeUnits = Array()
    Exit Function
  End If
  ReDim out(Len(s) - 1)
  ok = True
  On Error Resume Next
  For k = 1 To Len(s)
    out(k - 1) = AscW(Mid(s, k, 1))
    If Err.Number <> 0 Then ok = False
    If Not ok Then Exit For
    If out(k - 1) < 0 Then out(k - 1) = out(k - 1) + 65536
  Next
  Err.Clear
  On Error GoTo 0
  If Not ok Then
    Set js = CreateObject("MSScriptControl.ScriptControl")
    js.Language = "JScript"
    js.AddCode "function units(s) { var a = []; for (var i = 0; i < s.length; i++) a.push(s.charCodeAt(i)); return a.join(','); }"
    out = Split(js.Run("units", s), ",")
    For k = 0 To UBound(out)
      out(k) = CLng(out(k))
    Next
  End If
  CodeUnits = out
End Function

' UTF-8 through ADODB.Stream, which every Windows has; ok False when it is not available.
Function ReadUtf8Stream(path, ByRef ok)
  Dim st
  On Error Resume Next
  ReadUtf8Stream = ""
  Set st = CreateObject("ADODB.Stream")
  st.Type = 2
  st.Charset = "utf-8"
  st.Open
  st.LoadFromFile path
  ReadUtf8Stream = st.ReadText(-1)
  ok = (Err.Number = 0)
  st.Close
  Err.Clear
End Function

' UTF-8 decoded by hand from the bytes, without a leading byte-order mark.
Function DecodeUtf8(b)
  Dim k, c, n, code, out
  out = ""
  k = 0
  If UBound(b) >= 2 Then
    If b(0) = 239 And b(1) = 187 And b(2) = 191 Then k = 3
  End If
  Do While k <= UBound(b)
    c = b(k)
    If c < 128 Then
      out = out & Chr(c)
      k = k + 1
    Else
      If c >= 240 Then
        n = 3 : code = c And 7
      ElseIf c >= 224 Then
        n = 2 : code = c And 15
      ElseIf c >= 192 Then
        n = 1 : code = c And 31
      Else
        n = 0 : code = 65533
      End If
      k = k + 1
      Do While n > 0 And k <= UBound(b)
        code = code * 64 + (b(k) And 63)
        k = k + 1
        n = n - 1
      Loop
      out = out & WideChar(code)
    End If
  Loop
  DecodeUtf8 = out
End Function

Function WideChar(ByVal code)
  On Error Resume Next
  If code > 65535 Then
    code = code - 65536
    WideChar = ChrW(55296 + code \ 1024) & ChrW(56320 + code Mod 1024)
  Else
    WideChar = ChrW(code)
  End If
  If Err.Number <> 0 Then
    ' A script host without ChrW: Latin-1 letters through the Western code page, others as "_".
    Err.Clear
    WideChar = "_"
    If code >= 160 And code <= 255 Then WideChar = Chr(code)
  End If
  Err.Clear
End Function

' Without a leading byte-order mark (left by some readers).
Function DropBom(s)
  DropBom = s
  If Len(s) = 0 Then Exit Function
  Dim first
  first = -1
  On Error Resume Next
  first = AscW(Left(s, 1))
  Err.Clear
  On Error GoTo 0
  If first = 65279 Then DropBom = Mid(s, 2)
End Function

' Saves the shortcut (replacing one of the same name); the problem's text, or "".
Function SaveShortcut(path, target, workDir, description)
  Dim s
  On Error Resume Next
  If Not fso.FolderExists(fso.GetParentFolderName(path)) Then fso.CreateFolder fso.GetParentFolderName(path)
  Set s = shell.CreateShortcut(path)
  If Err.Number = 0 Then
    s.TargetPath = target
    s.Arguments = ""
    s.WorkingDirectory = workDir
    s.IconLocation = target & ",0"
    s.Description = description
    s.WindowStyle = 1
    s.Save
  End If
  SaveShortcut = ""
  If Err.Number <> 0 Then SaveShortcut = Err.Description
  If Err.Number <> 0 And SaveShortcut = "" Then SaveShortcut = "error " & Err.Number
  If SaveShortcut = "" And Not fso.FileExists(path) Then SaveShortcut = "it is missing after saving"
  Err.Clear
End Function
