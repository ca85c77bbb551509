// Every request of the page goes to the web API on port 8000 of the host that served the page,
// over plain HTTP, whatever scheme and port the page itself came from. Components import axios
// from here (or axios itself, which shares these defaults) and use paths such as "/settings".
import axios from 'axios';

export const apiBase = `http://${window.location.hostname}:8000`;

axios.defaults.baseURL = apiBase;

export default axios;
