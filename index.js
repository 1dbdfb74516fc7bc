'use strict';

module.exports = require('./build/Release/quiver-node.node');
