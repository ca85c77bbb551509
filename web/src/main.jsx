import { createRoot } from 'react-dom/client';
import './http';
import './index.css';
import App from './App';

createRoot(document.getElementById('root')).render(<App />);
