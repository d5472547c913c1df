# Runs at install time (`cmake --install … --prefix P`): installs the desktop entry with Exec and
# TryExec naming the installed program by its full path below P, whatever P was at configure time.
# Set by the caller: SESVIRA_ENTRY (the entry in the source tree), SESVIRA_ENTRY_WORK (a folder for
# the rewritten copy), SESVIRA_BINDIR and SESVIRA_APPLICATIONS (below the prefix unless absolute).

set(bindir "${SESVIRA_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
    set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
set(program "${bindir}/sesvira")

# Exec: a path with blanks or reserved characters goes in double quotes, with \ " ` $ escaped by a
# backslash, and every backslash doubled again as the entry's string values ask.
set(command "${program}")
if(command MATCHES "[^A-Za-z0-9/._+-]")
    string(REPLACE "\\" "\\\\\\\\" command "${command}")
    string(REPLACE "\"" "\\\\\"" command "${command}")
    string(REPLACE "`" "\\\\`" command "${command}")
    string(REPLACE "$" "\\\\$" command "${command}")
    set(command "\"${command}\"")
endif()
string(REPLACE "\\" "\\\\" tryexec "${program}")

file(READ "${SESVIRA_ENTRY}" entry)
string(REPLACE "\nExec=sesvira " "\nExec=${command} " entry "${entry}")
string(REPLACE "\nTryExec=sesvira\n" "\nTryExec=${tryexec}\n" entry "${entry}")
get_filename_component(name "${SESVIRA_ENTRY}" NAME)
file(WRITE "${SESVIRA_ENTRY_WORK}/${name}" "${entry}")

set(applications "${SESVIRA_APPLICATIONS}")
if(NOT IS_ABSOLUTE "${applications}")
    set(applications "${CMAKE_INSTALL_PREFIX}/${applications}")
endif()
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${SESVIRA_ENTRY_WORK}/${name}")
