/* The error-log library: a shared library outside the server that keeps operator lines in
 * the file mishap32.log of the process's current directory and accepts error-code
 * registrations. Every function may be called from any number of threads at once. Texts are
 * zero-terminated 8-bit strings, read only during the call. */
#ifndef MISHAP32_H
#define MISHAP32_H

#ifdef __cplusplus
extern "C" {
#endif

/* Appends `text` as one whole line, with one write, to mishap32.log of the current directory
 * (created when missing). The file stays open between calls and is opened again when the name
 * no longer leads to it: after it was moved away or deleted (log rotation), or the current
 * directory changed. `kind` is kept for callers that pass it (the server always passes 0). A
 * null text writes an empty line. Failures to open or write the file are ignored: the caller
 * relies on nothing. */
void OutStringToLog(int kind, const char* text);

/* Registers an error code whose errors are ignored by the caller's error processing. */
void IgnoreError(int code);

/* Registers an error code whose errors are raised by the caller's error processing. */
void ExceptError(int code);

/* The size in bytes of the error record that the caller's error processing keeps. */
int GetErrorInfoSize(void);

#ifdef __cplusplus
}
#endif

#endif /* MISHAP32_H */
