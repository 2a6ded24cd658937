@echo off
rem Installs devudize as a Windows service: started at boot, run as the
rem unprivileged LocalService account, and started again 5 seconds after it
rem stops with a failure code, which is how it ends after a self-update.
rem
rem From an elevated command prompt, in the folder that holds devudize.exe
rem (a folder of its own, for example C:\ProgramData\devudize):
rem
rem   install-service.cmd PROVIDER-ID [DISPATCHER-URL]
rem
rem Remove it again with:  sc.exe stop devudize  and  sc.exe delete devudize
setlocal
if "%~1"=="" (
  echo usage: install-service.cmd PROVIDER-ID [DISPATCHER-URL]
  exit /b 2
)
set "DIR=%~dp0"
set "EXE=%DIR%devudize.exe"
set "ARGS=-id=%~1"
if not "%~2"=="" set "ARGS=%ARGS% -dispatcher=%~2"

rem The updater replaces devudize.exe in this folder and the service writes
rem devudize.log here: LocalService needs to modify it, and nothing else.
icacls "%DIR%." /grant "NT AUTHORITY\LocalService:(OI)(CI)M" >nul || exit /b 1

sc.exe create devudize binPath= "\"%EXE%\" %ARGS%" start= auto obj= "NT AUTHORITY\LocalService" DisplayName= "devudize provider daemon" || exit /b 1
sc.exe description devudize "Rents this machine's NVIDIA GPUs to the compute pool."
rem Restart after every failure, also after a stop that reports a failure code
rem (failureflag 1): an update ends the service with exit code 3.
sc.exe failure devudize reset= 86400 actions= restart/5000/restart/5000/restart/5000 || exit /b 1
sc.exe failureflag devudize 1 || exit /b 1
rem A stop or a system shutdown lets the job in progress finish and be
rem reported for up to 60 seconds: the drain comes from the service's
rem environment, and the pre-shutdown timeout (90 s) gives a shutdown the
rem time; the daemon reports itself stop-pending meanwhile.
reg.exe add "HKLM\SYSTEM\CurrentControlSet\Services\devudize" /v Environment /t REG_MULTI_SZ /d "DEVUDIZE_DRAIN_SEC=60" /f >nul || exit /b 1
reg.exe add "HKLM\SYSTEM\CurrentControlSet\Services\devudize" /v PreshutdownTimeout /t REG_DWORD /d 90000 /f >nul || exit /b 1
sc.exe start devudize
