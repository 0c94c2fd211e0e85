#pragma once

#include <QStringList>

// Runs the program start-up once per process, before any window exists: the program's recorded
// translation, language selection, folders, OS facts, the localized-text table with the
// program's own fixed words, logging and the graphics resources. Later calls do nothing.
void RunProgramStartup(const QStringList& fixedWords);
