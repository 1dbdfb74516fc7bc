// The ES module entry: the CommonJS entry's objects as named exports and as the default.
import quiver from './index.js';

export const { Index, Space, StorageDataType } = quiver;
export default quiver;
