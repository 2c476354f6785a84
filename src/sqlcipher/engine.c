/*
 * The database engine, compiled as one unit with a faster page cipher.
 *
 * The engine's own OpenSSL glue looks the AES and HMAC algorithms up by name
 * and builds new contexts for every page it encrypts, decrypts or
 * authenticates. Here the algorithms are looked up once, each thread keeps
 * its contexts, and page IVs are drawn from a per-thread buffer filled by the
 * OpenSSL random generator. The algorithms, keys and page format are the
 * engine's, so files are unchanged.
 */
#include "sqlite3.c"

#include <pthread.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

enum { kRandomPool = 4096, kHmacKinds = 3 };

typedef struct {
  EVP_CIPHER_CTX *cipher;
  EVP_MAC_CTX *mac[kHmacKinds];
  unsigned char random[kRandomPool];
  int random_left;
} ThreadCrypto;

static pthread_once_t crypto_once = PTHREAD_ONCE_INIT;
static pthread_key_t crypto_key;
static EVP_CIPHER *aes_256_cbc;
static EVP_MAC *hmac;
static int crypto_ready;

static void free_thread_crypto(void *p) {
  ThreadCrypto *t = (ThreadCrypto *)p;
  int i;
  if (t == NULL) return;
  EVP_CIPHER_CTX_free(t->cipher);
  for (i = 0; i < kHmacKinds; i++) EVP_MAC_CTX_free(t->mac[i]);
  OPENSSL_cleanse(t, sizeof *t);
  free(t);
}

static void init_crypto(void) {
  if (pthread_key_create(&crypto_key, free_thread_crypto) != 0) return;
  aes_256_cbc = EVP_CIPHER_fetch(NULL, "AES-256-CBC", NULL);
  hmac = EVP_MAC_fetch(NULL, "HMAC", NULL);
  crypto_ready = aes_256_cbc != NULL && hmac != NULL;
}

static ThreadCrypto *thread_crypto(void) {
  ThreadCrypto *t = (ThreadCrypto *)pthread_getspecific(crypto_key);
  if (t != NULL) return t;
  t = (ThreadCrypto *)calloc(1, sizeof *t);
  if (t == NULL) return NULL;
  t->cipher = EVP_CIPHER_CTX_new();
  if (t->cipher == NULL || pthread_setspecific(crypto_key, t) != 0) {
    free_thread_crypto(t);
    return NULL;
  }
  return t;
}

static const char *hmac_digest(int algorithm) {
  switch (algorithm) {
    case SQLCIPHER_HMAC_SHA1: return "SHA1";
    case SQLCIPHER_HMAC_SHA256: return "SHA256";
    case SQLCIPHER_HMAC_SHA512: return "SHA512";
    default: return NULL;
  }
}

static int cached_hmac(void *ctx, int algorithm, unsigned char *hmac_key, int key_sz, unsigned char *in, int in_sz,
                       unsigned char *in2, int in2_sz, unsigned char *out) {
  const char *digest = hmac_digest(algorithm);
  ThreadCrypto *t;
  EVP_MAC_CTX *mac;
  size_t outlen = 0;
  (void)ctx;
  if (in == NULL || digest == NULL || (t = thread_crypto()) == NULL) return SQLITE_ERROR;
  mac = t->mac[algorithm];
  if (mac == NULL) {
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, (char *)digest, 0);
    params[1] = OSSL_PARAM_construct_end();
    mac = EVP_MAC_CTX_new(hmac);
    if (mac == NULL) return SQLITE_ERROR;
    if (!EVP_MAC_CTX_set_params(mac, params)) {
      EVP_MAC_CTX_free(mac);
      return SQLITE_ERROR;
    }
    t->mac[algorithm] = mac;
  }
  if (!EVP_MAC_init(mac, hmac_key, (size_t)key_sz, NULL)) return SQLITE_ERROR;
  if (!EVP_MAC_update(mac, in, (size_t)in_sz)) return SQLITE_ERROR;
  if (in2 != NULL && !EVP_MAC_update(mac, in2, (size_t)in2_sz)) return SQLITE_ERROR;
  if (!EVP_MAC_final(mac, out, &outlen, (size_t)EVP_MAC_CTX_get_mac_size(mac))) return SQLITE_ERROR;
  return SQLITE_OK;
}

static int cached_cipher(void *ctx, int mode, unsigned char *key, int key_sz, unsigned char *iv, unsigned char *in,
                         int in_sz, unsigned char *out) {
  ThreadCrypto *t = thread_crypto();
  int first = 0, last = 0;
  (void)ctx;
  (void)key_sz;
  if (t == NULL) return SQLITE_ERROR;
  if (!EVP_CipherInit_ex2(t->cipher, aes_256_cbc, key, iv, mode, NULL)) return SQLITE_ERROR;
  if (!EVP_CIPHER_CTX_set_padding(t->cipher, 0)) return SQLITE_ERROR;
  if (!EVP_CipherUpdate(t->cipher, out, &first, in, in_sz)) return SQLITE_ERROR;
  if (!EVP_CipherFinal_ex(t->cipher, out + first, &last)) return SQLITE_ERROR;
  return first + last == in_sz ? SQLITE_OK : SQLITE_ERROR;
}

/* Small requests (the 16-byte IV of every page written) come from a
 * per-thread buffer of generator output; each byte is handed out once and
 * wiped from the buffer as it is. */
static int buffered_random(void *ctx, void *buffer, int length) {
  ThreadCrypto *t;
  (void)ctx;
  if (length <= 0) return SQLITE_OK;
  if (length > kRandomPool / 16 || (t = thread_crypto()) == NULL) {
    return RAND_bytes((unsigned char *)buffer, length) == 1 ? SQLITE_OK : SQLITE_ERROR;
  }
  if (t->random_left < length) {
    if (RAND_bytes(t->random, kRandomPool) != 1) {
      t->random_left = 0;
      return SQLITE_ERROR;
    }
    t->random_left = kRandomPool;
  }
  {
    unsigned char *from = t->random + (kRandomPool - t->random_left);
    memcpy(buffer, from, (size_t)length);
    OPENSSL_cleanse(from, (size_t)length);
    t->random_left -= length;
  }
  return SQLITE_OK;
}

int velmorant_engine_use_cached_crypto(void) {
  sqlcipher_provider *p;
  pthread_once(&crypto_once, init_crypto);
  if (!crypto_ready) return SQLITE_ERROR;
  if (sqlite3_initialize() != SQLITE_OK) return SQLITE_ERROR;
  /* Held for the life of the process: the engine frees and rebuilds its
   * provider whenever its last keyed connection closes, which would drop the
   * functions set below. */
  sqlcipher_activate();
  p = sqlcipher_get_provider();
  if (p == NULL) return SQLITE_ERROR;
  p->hmac = cached_hmac;
  p->cipher = cached_cipher;
  p->random = buffered_random;
  return SQLITE_OK;
}
