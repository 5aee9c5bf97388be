// Values every client of a vault must share, and the limits of recording files.
//
// The two HKDF texts fix the key of the deduplication token: a client with other values makes
// other tokens for the same recording, and the vault loses cross-device deduplication. They are
// ASCII, 29 and 21 bytes, and never change.

/** HKDF salt of the deduplication key. */
export const DEDUP_HKDF_SALT = 'tarnwick-recording-dedup-salt';
/** HKDF info of the deduplication key. */
export const DEDUP_HKDF_INFO = 'tarnwick-dedup-key-v1';

/** Prefix of a deduplication token; 43 base64url characters follow. */
export const DEDUP_TOKEN_PREFIX = 'twrd1.';
/** Leaf size of the token: one SHA-256 per slice of this many plain bytes. */
export const DEDUP_LEAF_BYTES = 8_388_608;

/** The most bytes one read of a recording source may ask for. */
export const MAX_SOURCE_READ_BYTES = 8_388_608;
/** Recordings, photos and bundles hold 1 byte up to this many. */
export const MAX_RECORDING_BYTES = 1_999_999_999;
/** Photos one recording may carry. */
export const MAX_RECORDING_PHOTOS = 20;
/** The largest stored photo. */
export const MAX_PHOTO_BYTES = 2_097_152;
/** Durations and photo offsets lie within one day. */
export const MAX_RECORDING_MS = 86_400_000;
/** The bundle header's UTF-8 length. */
export const MAX_BUNDLE_HEADER_BYTES = 65_536;
/** Media type of a recording bundle. */
export const RECORDING_BUNDLE_MIME = 'application/vnd.tarnwick.recording-bundle';
/** Media types a recording photo may have. */
export const PHOTO_MIMES = Object.freeze(['image/jpeg', 'image/png', 'image/webp']);
