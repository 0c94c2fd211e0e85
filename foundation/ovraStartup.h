#pragma once

// Runs the program start-up once per process, before any window exists: the program's recorded
// translation, language selection, folders, OS facts, the localized-text table, logging and the
// graphics resources. Later calls do nothing.
void RunProgramStartup();
