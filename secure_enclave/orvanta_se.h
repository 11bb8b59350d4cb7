/* The device-key module: four plain functions that pass only byte buffers, sizes and integer
 * codes, so the host never sees a key object.
 *
 * Linux has no secure enclave. The key is a software P-256 key made with OpenSSL; its private
 * scalar is sealed with AES-256-GCM under a wrapping key that the host keeps in the secret
 * store, and the sealed blob is the handle:
 *
 *   magic "OVSEKEY1" (8) | public key, X9.63 (65) | nonce (12) | sealed scalar (32) | tag (16)
 *
 * with the magic and the public key as the associated data. A handle sealed under another
 * wrapping key, or damaged, fails to open, so it is never used and no prompt is shown.
 * Signing asks the owner-presence check, which the host installs; without one the module
 * reports itself unavailable.
 *
 * Every function may block (the secret store, the presence prompt): call them from a worker
 * thread, never the GUI's main thread. The setters may be called from any thread. */
#ifndef ORVANTA_SECURE_ENCLAVE_H
#define ORVANTA_SECURE_ENCLAVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define ORV_SE_ACCESS_CONTROL (-2) /* create: no wrapping key could be had */
#define ORV_SE_TOO_SMALL (-3)      /* create: handle longer than the buffer */
#define ORV_SE_REFUSED (-4)        /* create: no key could be made or sealed */
#define ORV_SE_CANCELLED (-10)     /* sign: the owner cancelled */
#define ORV_SE_NOT_MATCHED (-11)   /* sign: the owner's authentication failed */
#define ORV_SE_KEY_UNUSABLE (-12)  /* sign: the handle is not a key of this machine */
#define ORV_SE_FAILED (-13)        /* sign: any other failure */

#define ORV_SE_PUBLIC_KEY_BYTES 65
#define ORV_SE_HANDLE_BYTES 133

/* 1 when keys can be made and used here (a presence check and a wrapping-key store are
 * installed), else 0. */
int32_t orv_se_available(void);

/* Makes a key. Writes the handle into handle (capacity handle_capacity) and the 65-byte
 * public key into public_key; returns the handle's length, or -2, -3 or -4 (nothing written). */
int64_t orv_se_create(uint8_t* handle, int64_t handle_capacity, uint8_t* public_key);

/* Signs message (ECDSA P-256 over its SHA-256) with the key of handle after the owner's
 * presence check, shown with reason (NUL-terminated UTF-8). Writes the DER signature into
 * signature; returns its length, or -10, -11, -12 or -13. */
int64_t orv_se_sign(const uint8_t* handle, int64_t handle_length, const uint8_t* message,
                    int64_t message_length, const char* reason, uint8_t* signature,
                    int64_t signature_capacity);

/* This machine's name (PRETTY_HOSTNAME of /etc/machine-info, else the host name, else "Computer"):
 * the longest prefix of whole UTF-8 characters that fits capacity. Returns the bytes written. */
int64_t orv_device_name(uint8_t* buffer, int64_t capacity);

/* Linux only: the owner-presence check. Returns one of the ORV_PRESENCE_ values. */
#define ORV_PRESENCE_CONFIRMED 1
#define ORV_PRESENCE_CANCELLED 2
#define ORV_PRESENCE_NOT_MATCHED 3
#define ORV_PRESENCE_UNAVAILABLE 4
typedef int32_t (*orv_se_presence_fn)(void* context, const char* reason);
/* Installs (or, with NULL, removes) the presence check. */
void orv_se_set_presence(orv_se_presence_fn check, void* context);

/* Linux only: where the 32-byte wrapping key lives. load returns 1 and fills key when one is
 * stored, 0 when none is, below 0 when the store cannot be read; save returns 0 on success. */
typedef int32_t (*orv_se_key_load_fn)(void* context, uint8_t key[32]);
typedef int32_t (*orv_se_key_save_fn)(void* context, const uint8_t key[32]);
void orv_se_set_wrapping_key_store(orv_se_key_load_fn load, orv_se_key_save_fn save, void* context);

#ifdef __cplusplus
}
#endif

#endif
