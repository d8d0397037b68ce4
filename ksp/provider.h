// The provider's entry points, all reached through the function table that GetKeyStorageInterface
// hands to CNG, and its handle records.
#pragma once

#include "ksp/ncrypt_provider.h"

#define KSP_PROVIDER_MAGIC 0x53504C50
#define KSP_KEY_MAGIC 0x53504C4B

// Provider handle: one process-heap block, the name copy just behind the fixed part.
struct KSP_PROVIDER {
    DWORD cbLength;  // the whole block
    DWORD dwMagic;
    DWORD dwFlags;
    LPWSTR pszName;
};

// Key handle: the key's name is all the provider knows about a key.
struct KSP_KEY {
    DWORD dwMagic;
    LPWSTR pszKeyName;
};

KSP_PROVIDER* KorvalinKspValidateProvHandle(NCRYPT_PROV_HANDLE hProvider);
// The key-handle check: the record, or null when the handle is not one of ours. No log line.
KSP_KEY* ksp_key_from_handle(NCRYPT_KEY_HANDLE hKey);

extern "C" {
NTSTATUS WINAPI GetKeyStorageInterface(LPCWSTR pszProviderName,
                                       NCRYPT_KEY_STORAGE_FUNCTION_TABLE** ppFunctionTable, DWORD dwFlags);
}

SECURITY_STATUS WINAPI KorvalinKSPOpenProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName,
                                               DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey,
                                          LPCWSTR pszKeyName, DWORD dwLegacyKeySpec, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey,
                                                     LPCWSTR pszAlgId, LPCWSTR pszKeyName,
                                                     DWORD dwLegacyKeySpec, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPGetProviderProperty(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                                                      PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                                      DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPGetKeyProperty(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                 LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                                 DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPSetProviderProperty(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                                                      PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPSetKeyProperty(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                 LPCWSTR pszProperty, PBYTE pbInput, DWORD cbInput,
                                                 DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPFinalizeKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPDeleteKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPFreeProvider(NCRYPT_PROV_HANDLE hProvider);
SECURITY_STATUS WINAPI KorvalinKSPFreeKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey);
SECURITY_STATUS WINAPI KorvalinKSPFreeBuffer(PVOID pvInput);
SECURITY_STATUS WINAPI KorvalinKSPEncrypt(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, PBYTE pbInput,
                                          DWORD cbInput, VOID* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput,
                                          DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPDecrypt(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, PBYTE pbInput,
                                          DWORD cbInput, VOID* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput,
                                          DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPIsAlgSupported(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgClass,
                                                 DWORD* pdwAlgCount, NCryptAlgorithmName** ppAlgList,
                                                 DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope,
                                           NCryptKeyName** ppKeyName, PVOID* ppEnumState, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey,
                                            LPCWSTR pszBlobType, NCryptBufferDesc* pParameterList,
                                            NCRYPT_KEY_HANDLE* phKey, PBYTE pbData, DWORD cbData, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPExportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                            NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                            NCryptBufferDesc* pParameterList, PBYTE pbOutput, DWORD cbOutput,
                                            DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPSignHash(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                           VOID* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                                           PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPVerifySignature(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                  VOID* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                                                  PBYTE pbSignature, DWORD cbSignature, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPPromptUser(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                             LPCWSTR pszOperation, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPNotifyChangeKey(NCRYPT_PROV_HANDLE hProvider, HANDLE* phEvent, DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPSecretAgreement(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hPrivKey,
                                                  NCRYPT_KEY_HANDLE hPubKey, NCRYPT_SECRET_HANDLE* phAgreedSecret,
                                                  DWORD dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPDeriveKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_SECRET_HANDLE hSharedSecret,
                                            LPCWSTR pwszKDF, NCryptBufferDesc* pParameterList, PBYTE pbDerivedKey,
                                            DWORD cbDerivedKey, DWORD* pcbResult, ULONG dwFlags);
SECURITY_STATUS WINAPI KorvalinKSPFreeSecret(NCRYPT_PROV_HANDLE hProvider, NCRYPT_SECRET_HANDLE hSharedSecret);
