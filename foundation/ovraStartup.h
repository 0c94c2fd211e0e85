#pragma once

#include <QByteArray>
#include <QStringList>

// Runs the program start-up once per process, before any window exists: the program's recorded
// translation, language selection, folders, OS facts, the localized-text table with the
// program's own fixed words, logging and the graphics resources. Later calls do nothing.
void RunProgramStartup(const QStringList& fixedWords);

// A graphical program calls this before Qt starts: when its Qt platform cannot start (no display
// named, a display that cannot be opened or does not answer, a platform that is not installed) Qt
// would print its own lines and end in an abort, so it is told here instead.
// True when there is no usable display; it has then been reported (ReportNoDisplay) and the
// program ends with the exit status it documents for that case.
bool ReportMissingDisplay(const char* program, const char* consequence);

// Writes "<program>: no usable display (<reason>); <consequence>" to standard error.
void ReportNoDisplay(const char* program, const QByteArray& reason, const char* consequence);
