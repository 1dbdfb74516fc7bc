'use strict';

// The package's CommonJS entry: the native module built at install time.
function loadNative() {
  try {
    return require('./build/Release/quiver-node.node');
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND' || !String(error.message).includes('quiver-node.node')) {
      throw error;
    }
    const missing = new Error(
      'quiver-node: the native module build/Release/quiver-node.node is missing, so its build did not ' +
        'run (for example an install with --ignore-scripts) or failed. Build it with `npm rebuild ' +
        'quiver-node`, which needs CMake and a C++17 compiler.');
    missing.code = 'QUIVER_NATIVE_MODULE_MISSING';
    throw missing;
  }
}

module.exports = loadNative();
