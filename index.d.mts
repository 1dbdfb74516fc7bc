// Declarations of the ES module entry (index.mjs): the same objects as the CommonJS entry,
// as named exports and as the default export.
import * as quiver from './index.js';

export * from './index.js';
export default quiver;
