// The fixed texts and numbers of the pairing protocol. The texts name the protocol and the role of
// each hash or MAC; every device must use the same bytes, so they never change once released (the
// known-answer tests pin them).

/** Opens the locator prefix of the session id and every MAC input. */
export const PAIRING_DOMAIN = 'tarnwick-pairing-v1';
/** Joined to the domain, it prefixes the secret in the session id's hash. */
export const LOCATOR_LABEL = 'session-locator';
/** Names the offer MAC. */
export const OFFER_LABEL = 'offer-mac';
/** Names the join MAC. */
export const JOIN_LABEL = 'join-mac';
/** Names the receiver's join authorisation towards the server. */
export const JOIN_AUTH_LABEL = 'join-authorisation';

/** The bytes hashed in front of the secret for the session id. */
export const LOCATOR_PREFIX = `${PAIRING_DOMAIN}/${LOCATOR_LABEL}`;

/** The protocol version of every record. */
export const PAIRING_PROTOCOL_VERSION = 1;
/** An offer lives exactly this long. */
export const PAIRING_TTL_MS = 600_000;
/** How far an offer's creation time may lie ahead of the checking device's clock. */
export const PAIRING_CLOCK_LEAD_MS = 60_000;

/** Sizes of the base64url values. */
export const SECRET_BYTES = 16;
export const TOKEN_BYTES = 32;
export const PUBLIC_KEY_BYTES = 65;
export const IV_BYTES = 12;
export const MIN_CIPHERTEXT_BYTES = 16;
export const MAX_CIPHERTEXT_BYTES = 12_288;
export const MAX_PLAINTEXT_BYTES = 4096;
