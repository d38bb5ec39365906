/* The network-kernel library: a shared library outside the server. The server hands it its
 * persistence routines once at start-up; the library keeps them and does nothing else. */
#ifndef WIRECORE_H
#define WIRECORE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*WirecoreRoutine)(void);

/* Keeps the six arguments: the program's module handle, the object reader routine, the
 * object writer routine, the byte-string length setter, the value-list length setter and the
 * memory-block resizer. Safe to call again; the last call wins. */
void SetReadWritePersistentProcs(void* module, WirecoreRoutine read_object,
                                 WirecoreRoutine write_object, WirecoreRoutine set_string_length,
                                 WirecoreRoutine set_list_length, WirecoreRoutine resize_block);

/* Number of SetReadWritePersistentProcs calls so far, and the module handle of the last one,
 * for diagnostics. */
int WirecoreRegistrationCount(void);
void* WirecoreRegisteredModule(void);

#ifdef __cplusplus
}
#endif

#endif /* WIRECORE_H */
